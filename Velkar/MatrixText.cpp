// Loading a matrix from a text file, and printing a matrix one row per standard-error entry.
#include "Velkar/MatrixText.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "Velkar/Matrix.h"
#include "Velkar/internal.h"

namespace velkar {
namespace detail {
namespace {

// ---------------------------------------------------------------------------------------------
// Numbers

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a decimal number in [first, last) that std::from_chars found out of range: it is
// either too large (at least 1.7e308) or too small (below 2.5e-324), so the decimal exponent of its
// first significant digit tells which, and the sign says which infinity or zero.
double outOfRangeValue(const char* first, const char* last) {
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '-' || *first == '+')) ++first;
    constexpr int64_t kSaturated = int64_t{1} << 50;
    int64_t integerDigits = 0;  // significant digits before the point
    int64_t leadingZeros = 0;   // zeros after the point before the first significant digit
    bool significant = false;
    for (; first != last && isDigit(*first); ++first) {
        if (significant || *first != '0') {
            significant = true;
            integerDigits = std::min(integerDigits + 1, kSaturated);
        }
    }
    if (first != last && *first == '.') {
        for (++first; first != last && isDigit(*first); ++first) {
            if (significant) continue;
            if (*first == '0')
                leadingZeros = std::min(leadingZeros + 1, kSaturated);
            else
                significant = true;
        }
    }
    int64_t exponent = 0;
    if (first != last && (*first == 'e' || *first == 'E')) {
        ++first;
        const bool negativeExponent = first != last && *first == '-';
        if (first != last && (*first == '-' || *first == '+')) ++first;
        for (; first != last && isDigit(*first); ++first)
            exponent = std::min(exponent * 10 + (*first - '0'), kSaturated);
        if (negativeExponent) exponent = -exponent;
    }
    const int64_t magnitude = integerDigits > 0 ? integerDigits - 1 : -(leadingZeros + 1);
    const bool tooLarge = magnitude + exponent >= 0;
    const double result = tooLarge ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -result : result;
}

// ---------------------------------------------------------------------------------------------
// Separators and UTF-8

enum ByteClass : uint8_t { kOrdinary, kTokenBreak, kLineBreak, kMultiByte, kInvalid };

constexpr std::array<uint8_t, 256> kByteClass = [] {
    std::array<uint8_t, 256> table{};
    table['\t'] = kTokenBreak;
    table[' '] = kTokenBreak;
    for (unsigned char c : {'\n', '\v', '\f', '\r'})
        table[c] = kLineBreak;
    for (int c = 0x80; c < 0x100; ++c)
        table[c] = kMultiByte;
    return table;
}();

bool isAsciiSeparator(char c) {
    const uint8_t k = kByteClass[static_cast<unsigned char>(c)];
    return k == kTokenBreak || k == kLineBreak;
}

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes the UTF-8 sequence at p (whose first byte has its high bit set) and classifies the
// character it encodes. Sets length to the sequence's length; returns kInvalid for an overlong
// form, a surrogate, a value beyond U+10FFFF, a stray continuation byte or a truncated sequence.
ByteClass classifySequence(const unsigned char* p, const unsigned char* end, std::size_t& length) {
    const unsigned char c0 = p[0];
    const std::size_t available = static_cast<std::size_t>(end - p);
    char32_t code;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (available < 2 || !isContinuation(p[1])) return kInvalid;
        length = 2;
        code = static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F));
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (available < 3) return kInvalid;
        const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (p[1] < lo || p[1] > hi || !isContinuation(p[2])) return kInvalid;
        length = 3;
        code = static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (available < 4) return kInvalid;
        const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
        if (p[1] < lo || p[1] > hi || !isContinuation(p[2]) || !isContinuation(p[3]))
            return kInvalid;
        length = 4;
        return kOrdinary;  // no separator lies beyond U+FFFF
    } else {
        return kInvalid;
    }
    switch (code) {
        case 0x0085:
        case 0x2028:
        case 0x2029:
            return kLineBreak;
        case 0x00A0:
        case 0x1680:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return kTokenBreak;
        default:
            return code >= 0x2000 && code <= 0x200A ? kTokenBreak : kOrdinary;
    }
}

std::size_t byteOrderMarkLength(const char* text, std::size_t size) {
    return size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

// ---------------------------------------------------------------------------------------------
// The grid builder

// Builds the grid from text handed over in segments. Every segment but the last ends right after
// an ASCII separator, so no token and no UTF-8 sequence continues into the next one.
class TextParser {
public:
    explicit TextParser(std::size_t countLimit) : countLimit_(countLimit) {}

    // Parses one segment; false when it is not valid UTF-8 or a count exceeds the limit.
    bool feed(const char* p, const char* const end, bool last) {
        for (;;) {
            // p is at the start of a token.
            if (p == end) {
                if (!last) return true;
                row_.push_back(0.0);  // the text ends with an empty token
                return endLine();
            }
            // Most tokens are a number that from_chars takes whole, followed by a space.
            double value;
            const auto [numberEnd, ec] = std::from_chars(p, end, value, std::chars_format::general);
            if (ec == std::errc()) [[likely]] {
                p = numberEnd;
            } else {
                const char* slowEnd;
                value = parseLeadingNumber(p, end, &slowEnd);
                p = slowEnd;
            }
            row_.push_back(value);
            if (p != end && *p == ' ') [[likely]] {
                ++p;
                continue;
            }
            // The rest of the token is ignored up to the separator that ends it.
            ByteClass ending = kOrdinary;
            while (ending == kOrdinary) {
                if (p == end) return !last || endLine();
                const auto c = static_cast<unsigned char>(*p);
                ending = static_cast<ByteClass>(kByteClass[c]);
                if (ending == kMultiByte) {
                    std::size_t length = 0;
                    ending = classifySequence(reinterpret_cast<const unsigned char*>(p),
                                              reinterpret_cast<const unsigned char*>(end), length);
                    if (ending == kInvalid) return false;
                    p += length;
                } else {
                    ++p;
                }
            }
            if (ending == kLineBreak && !endLine()) return false;
        }
    }

    Grid take() { return std::move(grid_); }

private:
    // Moves the finished row into the grid and starts the next one.
    bool endLine() {
        if (grid_.size() >= countLimit_) return false;
        if (grid_.empty() && row_.size() > countLimit_) return false;
        const std::size_t length = row_.size();
        if (row_.capacity() - length > length / 8 + 4) row_.shrink_to_fit();
        grid_.push_back(std::move(row_));
        row_ = Row();
        row_.reserve(length);  // rows mostly repeat the previous row's length
        return true;
    }

    std::size_t countLimit_;
    Grid grid_;
    Row row_;
};

// ---------------------------------------------------------------------------------------------
// Reading

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

constexpr std::size_t kBlockSize = std::size_t{1} << 17;

}  // namespace

double parseLeadingNumber(const char* first, const char* last, const char** numberEnd) {
    const char* start = first;
    if (start != last && *start == '+') {
        ++start;
        // from_chars takes a minus sign but no plus sign, so "+-1" must be refused here.
        if (start != last && (*start == '-' || *start == '+')) start = last;
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(start, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) value = outOfRangeValue(start, ptr);
    const bool found = ec == std::errc() || ec == std::errc::result_out_of_range;
    if (numberEnd != nullptr) *numberEnd = found ? ptr : first;
    return found ? value : 0.0;
}

std::optional<Grid> parseMatrixText(std::string_view text, std::size_t countLimit) {
    TextParser parser(countLimit);
    const std::size_t skip = byteOrderMarkLength(text.data(), text.size());
    if (!parser.feed(text.data() + skip, text.data() + text.size(), true)) return std::nullopt;
    return parser.take();
}

std::optional<Grid> loadMatrixFile(const std::string& path, std::size_t countLimit) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    const FileCloser closer{fd};

    // The text is read in blocks and parsed up to the last ASCII separator of what has arrived;
    // the unparsed tail moves to the front. The buffer grows only for a tail that fills it.
    std::size_t capacity = kBlockSize;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(capacity)));
    if (!buffer) throw std::bad_alloc();
    std::size_t begin = 0;     // start of the bytes not yet parsed
    std::size_t searched = 0;  // bytes before this hold no separator after `begin`
    std::size_t size = 0;      // bytes in the buffer
    bool started = false;      // whether the byte-order mark has been looked for
    TextParser parser(countLimit);
    for (;;) {
        if (size == capacity) {
            capacity *= 2;
            char* grown = static_cast<char*>(std::realloc(buffer.get(), capacity));
            if (grown == nullptr) throw std::bad_alloc();
            static_cast<void>(buffer.release());
            buffer.reset(grown);
        }
        char* const data = buffer.get();
        const ssize_t n = ::read(fd, data + size, capacity - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) {
            if (!started) begin = byteOrderMarkLength(data, size);
            if (!parser.feed(data + begin, data + size, true)) return std::nullopt;
            return parser.take();
        }
        size += static_cast<std::size_t>(n);
        if (!started) {
            if (size < 3) continue;
            begin = searched = byteOrderMarkLength(data, size);
            started = true;
        }
        std::size_t cut = size;
        while (cut > searched && !isAsciiSeparator(data[cut - 1]))
            --cut;
        if (cut == searched) {
            searched = size;
            continue;
        }
        if (!parser.feed(data + begin, data + cut, false)) return std::nullopt;
        std::memmove(data, data + cut, size - cut);
        size -= cut;
        begin = 0;
        searched = size;
    }
}

// ---------------------------------------------------------------------------------------------
// Printing

void appendNumberText(std::string& out, double value) {
    char text[32];  // the longest shortest form, "-2.2250738585072014e-308", has 24 characters
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void appendRowMessage(std::string& out, std::span<const double> row, int32_t columns) {
    const std::size_t count = extent(columns);
    for (std::size_t c = 0; c < count; ++c) {
        appendNumberText(out, elementOrZero(row, c));
        out.push_back(' ');
    }
    out.push_back('\n');
}

void appendEntryPrefix(std::string& out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[64];
    const int length =
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    out.append(stamp, static_cast<std::size_t>(std::clamp(length, 0, int{sizeof stamp} - 1)));
    out.append(program_invocation_short_name);
    char ids[48];
    const int idLength = std::snprintf(ids, sizeof ids, "[%ld:%ld] ", static_cast<long>(::getpid()),
                                       static_cast<long>(::gettid()));
    out.append(ids, static_cast<std::size_t>(std::clamp(idLength, 0, int{sizeof ids} - 1)));
}

}  // namespace detail

MatrixPtr Matrix::initWithContentsFromFile(const std::string& path) {
    std::optional<Grid> grid = detail::loadMatrixFile(path);
    if (!grid) return nullptr;
    // The text always yields at least one row, and parsing refused counts beyond int32_t.
    const auto rows = static_cast<int32_t>(grid->size());
    const auto columns = static_cast<int32_t>(grid->front().size());
    return adopt(std::move(*grid), rows, columns);
}

void Matrix::print() const {
    std::string entry;
    for (int32_t r = 0; r < rows_; ++r) {
        entry.clear();
        detail::appendEntryPrefix(entry);
        detail::appendRowMessage(entry, detail::limitedRow(grid_.get(), r, columns_), columns_);
        // One write per entry, so that entries of concurrent writers do not interleave; a short
        // write (a signal, a full pipe) goes on with the rest.
        const char* data = entry.data();
        std::size_t left = entry.size();
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
}

}  // namespace velkar
