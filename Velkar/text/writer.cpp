// The text writer: shortest round-trip values, rows formatted in blocks, and the atomic replace.
#include "Velkar/text/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "Velkar/detail/grid.h"
#include "Velkar/detail/handoff.h"
#include "Velkar/detail/threads.h"
#include "Velkar/text/format_reader.h"

namespace velkar::text {
namespace {

using detail::elementOrZero;
using detail::extent;
using detail::limitedRow;

// Integers to 2^128, for the integers that a double's fixed form spells.
__extension__ typedef unsigned __int128 Wide;

// Values go through a buffer of this many bytes, appended whenever it may not hold one more.
constexpr std::size_t kRowBuffer = 4096;

void appendRow(std::string& out, std::span<const double> row, std::size_t columns, char separator) {
    char buffer[kRowBuffer];
    char* p = buffer;
    for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) *p++ = separator;
        if (static_cast<std::size_t>(buffer + kRowBuffer - p) < kMaxValueText + 1) {
            out.append(buffer, static_cast<std::size_t>(p - buffer));
            p = buffer;
        }
        p = writeValueText(p, elementOrZero(row, c));
    }
    *p++ = '\n';
    out.append(buffer, static_cast<std::size_t>(p - buffer));
}

void appendRows(std::string& out, const Grid* grid, std::size_t first, std::size_t last,
                int32_t columns, char separator) {
    for (std::size_t r = first; r < last; ++r)
        appendRow(out, limitedRow(grid, static_cast<int32_t>(r), columns), extent(columns),
                  separator);
}

bool fail(Matrix::TextError& error, const char* message) {
    fillError(&error, Matrix::TextError::Kind::cannotWrite, message);
    return false;
}

bool fail(Matrix::TextError& error, int errorNumber) {
    return fail(error, systemMessage(errorNumber).c_str());
}

// Writes all of text to fd, going on after short writes and signals; the errno of a failure.
int writeAll(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, std::min<std::size_t>(left, std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Twelve hexadecimal digits, from the system's random source, else from the clock and a counter.
std::string randomSuffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
               static_cast<uint64_t>(now.tv_sec) ^ (static_cast<uint64_t>(::getpid()) << 32);
    }
    bits ^= counter.fetch_add(1, std::memory_order_relaxed) * 0xBF58476D1CE4E5B9u;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(12, '0');
    for (char& c : out) {
        c = kHex[bits & 15];
        bits >>= 4;
    }
    return out;
}

// The name that the chain of symbolic links at path ends at when that name does not exist (a
// dangling link's target, to be created as the shell's > creates it); 0, or the errno of the
// failure: ELOOP for a chain of more than 40 links or one that comes back on itself.
int danglingTarget(const std::string& path, std::string& target) {
    std::string at = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) {
            if (errno != ENOENT) return errno;
            target = at;
            return 0;
        }
        if (!S_ISLNK(info.st_mode)) return ENOENT;  // it exists: realpath failed for another cause
        std::vector<char> link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 2);
        const ssize_t length = ::readlink(at.c_str(), link.data(), link.size());
        if (length < 0) return errno;
        if (static_cast<std::size_t>(length) >= link.size()) return ENAMETOOLONG;
        const std::string contents(link.data(), static_cast<std::size_t>(length));
        const std::size_t slash = at.rfind('/');
        at = contents.starts_with('/') || slash == std::string::npos
                 ? contents
                 : at.substr(0, slash + 1) + contents;
    }
    return ELOOP;
}

// 0666 less the process's umask, read from /proc without changing it (umask(2) can only be read
// by setting it, which races with other threads); 0644 where /proc does not say.
mode_t newFileMode() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0644;
    char buffer[4096];
    ssize_t length;
    do {
        length = ::read(fd, buffer, sizeof buffer - 1);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0) return 0644;
    const std::string_view status(buffer, static_cast<std::size_t>(length));
    const std::size_t at = status.find("\nUmask:");
    if (at == std::string_view::npos) return 0644;
    std::size_t i = at + 7;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t'))
        ++i;
    unsigned mask = 0;
    const auto [end, failure] =
        std::from_chars(status.data() + i, status.data() + status.size(), mask, 8);
    if (failure != std::errc() || end == status.data() + i) return 0644;
    return static_cast<mode_t>(0666 & ~mask);
}

// Writes text into an existing file that is not a regular file (a device, a pipe) in place.
bool writeInPlace(const std::string& path, std::string_view text, Matrix::TextError& error) {
    // Not blocking in open: a pipe that nobody reads fails (ENXIO) instead of waiting for ever.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(error, errno);
    FileCloser closer{fd};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(error, errno);
    if (const int e = writeAll(fd, text); e != 0) return fail(error, e);
    closer.fd = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(error, errno);
    return true;
}

}  // namespace

char* writeValueText(char* p, double value) {
    // Which NaN an operation gives where two NaNs meet is not fixed (IEEE 754 leaves its sign and
    // payload open, and the kernel sets differ), so that every NaN is written alike and the text
    // is the same on every machine.
    if (std::isnan(value)) {
        std::memcpy(p, "nan", 3);
        return p + 3;
    }
    if (std::isinf(value) || value == 0.0) return std::to_chars(p, p + kMaxValueText, value).ptr;
    // One conversion: the shortest digits in scientific form, d.ddde+XX. The fixed form spells
    // the same digits with the point moved; it is written when it is no longer, as to_chars's own
    // choice would be, and when it holds those digits exactly: an integer written in full must
    // equal the double, else its fixed form would spell more digits than the shortest.
    char text[32];
    const char* const end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const char* q = text;
    const bool negative = *q == '-';
    if (negative) ++q;
    char digits[20];
    int n = 0;
    digits[n++] = *q++;
    if (*q == '.')
        for (++q; *q != 'e'; ++q)
            digits[n++] = *q;
    const bool negativeExponent = q[1] == '-';
    int exponent = 0;
    for (const char* e = q + 2; e != end; ++e)
        exponent = exponent * 10 + (*e - '0');
    if (negativeExponent) exponent = -exponent;
    const auto scientificLength = static_cast<int>(end - q) + n + (n > 1 ? 1 : 0);
    int fixedLength;
    if (exponent < 0)
        fixedLength = 2 - exponent - 1 + n;  // 0.000ddd
    else if (exponent < n - 1)
        fixedLength = n + 1;  // dd.ddd
    else
        fixedLength = exponent + 1;  // ddd000
    bool fixed = fixedLength <= scientificLength;
    if (fixed && exponent >= n - 1) {
        // The integer the digits spell, against the double's own value (exact below 2^128).
        Wide spelled = 0;
        for (int i = 0; i < n; ++i)
            spelled = spelled * 10 + static_cast<unsigned>(digits[i] - '0');
        for (int i = n - 1; i < exponent; ++i)
            spelled *= 10;
        fixed = spelled == static_cast<Wide>(std::fabs(value));
    }
    if (!fixed) {
        const auto length = static_cast<std::size_t>(end - text);
        std::memcpy(p, text, length);
        return p + length;
    }
    if (negative) *p++ = '-';
    if (exponent < 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = -1; i > exponent; --i)
            *p++ = '0';
        std::memcpy(p, digits, static_cast<std::size_t>(n));
        return p + n;
    }
    if (exponent < n - 1) {
        std::memcpy(p, digits, static_cast<std::size_t>(exponent) + 1);
        p += exponent + 1;
        *p++ = '.';
        std::memcpy(p, digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
        return p + (n - exponent - 1);
    }
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
    for (int i = n - 1; i < exponent; ++i)
        *p++ = '0';
    return p;
}

void appendValueText(std::string& out, double value) {
    char text[kMaxValueText];
    out.append(text, static_cast<std::size_t>(writeValueText(text, value) - text));
}

std::string formatGrid(const Grid* grid, int32_t rows, int32_t columns, char separator,
                       double valuesPerThread) {
    const std::size_t rowCount = extent(rows);
    const double values = static_cast<double>(rowCount) * static_cast<double>(extent(columns));
    const std::size_t threads = rowCount < 2 ? 1 : detail::threadsFor(values, valuesPerThread);
    std::string out;
    if (threads <= 1) {
        // One character and one separator or line feed a value, and a line feed a row: about the
        // least any text of this shape needs, so a large matrix of short values is not refused.
        out.reserve(static_cast<std::size_t>(values * 2.0) + rowCount);
        appendRows(out, grid, 0, rowCount, columns, separator);
        return out;
    }
    // Blocks of rows into strings of their own, joined in order.
    const std::size_t blocks = std::min(rowCount, threads * 4);
    std::vector<std::string> parts(blocks);
    detail::parallelFor(blocks, threads, [&](std::size_t item, std::size_t) {
        const std::size_t first = rowCount * item / blocks;
        const std::size_t last = rowCount * (item + 1) / blocks;
        appendRows(parts[item], grid, first, last, columns, separator);
    });
    std::size_t total = 0;
    for (const std::string& part : parts)
        total += part.size();
    out.reserve(total);
    for (const std::string& part : parts)
        out += part;
    return out;
}

bool writeFileAtomically(const std::string& path, std::string_view text, Matrix::TextError& error) {
    error = Matrix::TextError{};
    if (path.empty()) return fail(error, "the path is empty");
    if (path.find('\0') != std::string::npos) return fail(error, "the path holds a NUL character");

    // A symbolic link is followed and kept: its target is replaced, or created when it does not
    // exist; a loop fails.
    std::string target = path;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        } else if (errno == ENOENT) {
            if (const int e = danglingTarget(path, target); e != 0) return fail(error, e);
        } else {
            return fail(error, errno);
        }
    }
    bool exists = false;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    if (::stat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return fail(error, EISDIR);
        if (!S_ISREG(info.st_mode)) return writeInPlace(target, text, error);
        // A file the caller may not write is not replaced, as the shell's > would not write it,
        // even though the directory would let it be renamed over.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(error, errno);
        exists = true;
        mode = info.st_mode & 0777;
        owner = info.st_uid;
        group = info.st_gid;
    } else if (errno != ENOENT) {
        return fail(error, errno);
    } else {
        mode = newFileMode();
    }

    const std::size_t slash = target.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty()) return fail(error, EISDIR);
    // The name stays within NAME_MAX (255): a long name is cut for the temporary.
    const std::string prefix =
        (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
        name.substr(0, 200) + ".";

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = prefix + randomSuffix() + ".tmp";
        do {
            // Readable by the owner alone until it holds the whole text and gets its final bits.
            fd =
                ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) return fail(error, errno);
    }
    if (fd < 0) return fail(error, EEXIST);

    FileCloser closer{fd};
    int failure = 0;
    // The owner and group stay where the system lets this process keep them (a process that is
    // not privileged gets EPERM for another's file and becomes its owner).
    if (exists && ::fchown(fd, owner, group) != 0 && errno != EPERM) failure = errno;
    if (failure == 0) failure = writeAll(fd, text);
    // The final bits once the text is all there (after fchown, which may clear set-id bits).
    if (failure == 0 && ::fchmod(fd, mode) != 0) failure = errno;
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    closer.fd = -1;
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return fail(error, failure);
    }
    // The rename is made durable too; a directory that cannot be flushed changes nothing.
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        ::fsync(directoryFd);
        ::close(directoryFd);
    }
    return true;
}

}  // namespace velkar::text
