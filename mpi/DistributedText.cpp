// Reading and writing text in parallel.
//
// Reading: the text is cut into one piece per process, each piece beginning just after a line
// feed (a byte that no UTF-8 sequence holds and that always ends a line, so a piece holds whole
// lines). Each process parses its piece with Matrix::readTextFromString, which knows every rule
// of the format; what a piece cannot know by itself comes from the pieces before it: how many
// lines precede it (for the skipped lines and every error's place), and the first data row's
// count. A piece after the first is parsed behind a one-line prefix: "#" (a comment, which the
// reader skips) where nothing is known yet, so that a byte-order mark at the piece's start is not
// taken for the text's; or a row of the first data row's count of zeros, when a piece's own rows
// do not all have that count, so that the reader finds the first row of another length, or any
// other fault, exactly where one pass over the whole text finds it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "mpi/VelkarMPI.h"
#include "mpi/detail/messages.h"

namespace velkar::mpi {

using detail::rankOf;
using detail::sizeOf;
using Kind = Matrix::TextError::Kind;

namespace {

std::string systemMessage(int error) {
    return std::system_category().message(error);
}

Matrix::TextError errorOf(Kind kind, std::string message) {
    Matrix::TextError error;
    error.kind = kind;
    error.message = std::move(message);
    return error;
}

// The line breaks of the format reader in [p, end): LF, CR LF (as one), CR, VT, FF, U+0085,
// U+2028 and U+2029.
int64_t countBreaks(const char* p, const char* end) {
    int64_t count = 0;
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\n' || c == '\v' || c == '\f') {
            ++count;
        } else if (c == '\r') {
            if (p + 1 < end && p[1] == '\n') ++p;
            ++count;
        } else if (c == 0xC2 && p + 1 < end && static_cast<unsigned char>(p[1]) == 0x85) {
            ++count;
            ++p;
        } else if (c == 0xE2 && p + 2 < end && static_cast<unsigned char>(p[1]) == 0x80 &&
                   (static_cast<unsigned char>(p[2]) == 0xA8 ||
                    static_cast<unsigned char>(p[2]) == 0xA9)) {
            ++count;
            p += 2;
        }
    }
    return count;
}

// Where piece rank of size pieces of a text of `length` bytes begins: just after the first line
// feed at or after its even share's start (the text's end when there is none). firstLineFeed(at)
// gives the offset of the first line feed at or after at, or -1.
template <class Find>
int64_t pieceStart(int64_t length, int size, int rank, const Find& firstLineFeed) {
    if (rank == 0) return 0;
    // length / size * rank + the remainder's share, without overflow.
    const int64_t processes = std::max(size, 1);
    const int64_t nominal =
        length / processes * rank + length % processes * rank / processes;
    if (nominal >= length) return length;
    // Only the first piece begins at 0, the only place where a byte-order mark is the text's.
    const int64_t lineFeed = firstLineFeed(std::max<int64_t>(nominal - 1, 0));
    return lineFeed < 0 ? length : lineFeed + 1;
}

// This process's piece of the text: its bytes, its offset in the text, and a fault in getting it
// (kind none when there is none).
struct Piece {
    std::string bytes;
    int64_t start = 0;
    Matrix::TextError error;
};

bool readFully(int fd, char* out, std::size_t size, int64_t at, int& failure) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, at + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = errno;
            return false;
        }
        if (n == 0) {  // the file shrank while it was read
            std::memset(out + done, 0, size - done);
            return true;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The pieces of a text that root holds: root finds where each begins and sends it out.
Piece pieceFromRoot(MPI_Comm comm, std::string_view text, int root) {
    const int size = sizeOf(comm);
    const int rank = rankOf(comm);
    Piece piece;
    if (rank == root) {
        const auto length = static_cast<int64_t>(text.size());
        std::vector<int64_t> starts(static_cast<std::size_t>(size) + 1, length);
        for (int q = 0; q < size; ++q)
            starts[static_cast<std::size_t>(q)] = pieceStart(length, size, q, [&](int64_t at) {
                const std::size_t found = text.find('\n', static_cast<std::size_t>(at));
                return found == std::string_view::npos ? int64_t{-1}
                                                       : static_cast<int64_t>(found);
            });
        for (int q = 0; q < size; ++q) {
            const int64_t first = starts[static_cast<std::size_t>(q)];
            const int64_t last = starts[static_cast<std::size_t>(q) + 1];
            const int64_t header[2] = {first, last - first};
            if (q == root) {
                piece.start = first;
                piece.bytes.assign(text.substr(static_cast<std::size_t>(first),
                                               static_cast<std::size_t>(last - first)));
                continue;
            }
            MPI_Send(header, 2, MPI_INT64_T, q, detail::kTagText, comm);
            detail::sendBytes(comm, text.data() + first, static_cast<std::size_t>(last - first), q,
                              detail::kTagText);
        }
        return piece;
    }
    int64_t header[2] = {0, 0};
    MPI_Recv(header, 2, MPI_INT64_T, root, detail::kTagText, comm, MPI_STATUS_IGNORE);
    piece.start = header[0];
    piece.bytes.resize(static_cast<std::size_t>(header[1]));
    detail::receiveBytes(comm, piece.bytes.data(), piece.bytes.size(), root, detail::kTagText);
    return piece;
}

// The file read whole by process 0, for a path that is not a regular file.
std::string readWhole(int fd, Matrix::TextError& error) {
    std::string text;
    std::vector<char> block(std::size_t{1} << 17);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errorOf(Kind::cannotRead, systemMessage(errno));
            return text;
        }
        if (n == 0) return text;
        text.append(block.data(), static_cast<std::size_t>(n));
    }
}

// A parse of one piece: its rows, or why it has none.
struct Parse {
    enum Status : int64_t { noData = 0, rows = 1, fault = 2 };
    Status status = noData;
    MatrixPtr matrix;
    Matrix::TextError error;
};

Parse parse(std::string_view text, const Matrix::TextFormat& format) {
    Parse result;
    result.matrix = Matrix::readTextFromString(text, format, &result.error);
    if (result.matrix)
        result.status = Parse::rows;
    else if (result.error.kind != Kind::empty)
        result.status = Parse::fault;
    return result;
}

// The error of a piece parsed behind a one-line prefix of prefixBytes bytes, placed in the
// whole text: the piece begins at byte start, after linesBefore lines.
void placeInText(Matrix::TextError& error, int64_t linesBefore, int64_t start,
                 std::size_t prefixBytes, bool prefixed) {
    if (error.line <= 0) return;
    error.line += linesBefore - (prefixed ? 1 : 0);
    error.offset += start - static_cast<int64_t>(prefixBytes);
}

DistributedMatrixPtr failWith(const Matrix::TextError& error, Matrix::TextError* out) {
    if (out) *out = error;
    return nullptr;
}

}  // namespace

// The matrix of the pieces, one per process.
DistributedMatrixPtr readPieces(MPI_Comm comm, Piece piece, const Matrix::TextFormat& format,
                                Matrix::TextError* error);

DistributedMatrixPtr DistributedMatrix::readText(MPI_Comm comm, const std::string& path,
                                                 const Matrix::TextFormat& format,
                                                 Matrix::TextError* error) {
    const int size = sizeOf(comm);
    const int rank = rankOf(comm);
    // The format is checked before the path, as Matrix::readText checks it.
    Matrix::TextError fault;
    if (!Matrix::readTextFromString("", format, &fault) && fault.kind == Kind::badFormat)
        return failWith(fault, error);

    // Every process opens the file; one that cannot asks the library for the reason, which is
    // then exactly the library's (the same open fails the same way).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat info {};
    const bool opened = fd >= 0 && ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode) &&
                        path.find('\0') == std::string::npos && !path.empty();
    if (!opened) {
        const int failure = fd >= 0 ? EISDIR : errno;
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (Matrix::readText(path, format, &fault) || fault.kind == Kind::none)
            fault = errorOf(Kind::cannotOpen, systemMessage(failure));
    }
    if (detail::agreeOnError(comm, !opened, fault)) return failWith(fault, error);

    // A pipe or a device is read by process 0 alone.
    int regular = S_ISREG(info.st_mode) ? 1 : 0;
    MPI_Bcast(&regular, 1, MPI_INT, 0, comm);
    Piece piece;
    if (!regular) {
        std::string text;
        if (rank == 0) text = readWhole(fd, fault);
        ::close(fd);
        if (detail::agreeOnError(comm, fault.kind != Kind::none, fault))
            return failWith(fault, error);
        piece = pieceFromRoot(comm, text, 0);
    } else {
        int failure = 0;
        int64_t length = info.st_size;
        MPI_Bcast(&length, 1, MPI_INT64_T, 0, comm);
        std::vector<char> block(std::size_t{1} << 16);
        const int64_t start = pieceStart(length, size, rank, [&](int64_t at) -> int64_t {
            while (at < length) {
                const auto want = static_cast<std::size_t>(
                    std::min<int64_t>(static_cast<int64_t>(block.size()), length - at));
                const ssize_t n = ::pread(fd, block.data(), want, at);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) failure = errno;
                if (n <= 0) return -1;
                if (const void* found = std::memchr(block.data(), '\n', static_cast<size_t>(n)))
                    return at + (static_cast<const char*>(found) - block.data());
                at += n;
            }
            return -1;
        });
        const std::vector<int64_t> starts = detail::allGather(comm, start);
        const int64_t end = rank + 1 < size ? starts[static_cast<std::size_t>(rank) + 1] : length;
        piece.start = start;
        if (failure == 0) {
            piece.bytes.resize(static_cast<std::size_t>(end - start));
            readFully(fd, piece.bytes.data(), piece.bytes.size(), start, failure);
        }
        ::close(fd);
        if (failure != 0) fault = errorOf(Kind::cannotRead, systemMessage(failure));
        if (detail::agreeOnError(comm, failure != 0, fault)) return failWith(fault, error);
    }
    return readPieces(comm, std::move(piece), format, error);
}

DistributedMatrixPtr DistributedMatrix::readTextFromString(MPI_Comm comm, std::string_view text,
                                                           int root,
                                                           const Matrix::TextFormat& format,
                                                           Matrix::TextError* error) {
    Matrix::TextError fault;
    if (!Matrix::readTextFromString("", format, &fault) && fault.kind == Kind::badFormat)
        return failWith(fault, error);
    return readPieces(comm, pieceFromRoot(comm, text, root), format, error);
}

DistributedMatrixPtr readPieces(MPI_Comm comm, Piece piece, const Matrix::TextFormat& format,
                                Matrix::TextError* error) {
    const int size = sizeOf(comm);
    const int rank = rankOf(comm);
    const char* const begin = piece.bytes.data();
    const char* const end = begin + piece.bytes.size();

    // The lines before each piece.
    const std::vector<int64_t> lines = detail::allGather(comm, countBreaks(begin, end));
    int64_t linesBefore = 0;
    for (int q = 0; q < rank; ++q)
        linesBefore += lines[static_cast<std::size_t>(q)];

    // Each piece alone: the first as it is, the others behind a comment line, with the skipped
    // lines that fall in them (and one more for the comment).
    Parse own;
    std::size_t prefixBytes = 0;
    if (rank == 0) {
        own = parse(piece.bytes, format);
    } else {
        Matrix::TextFormat local = format;
        const int64_t skip = std::clamp<int64_t>(int64_t{format.skipRows} - linesBefore, 0,
                                                 lines[static_cast<std::size_t>(rank)] + 1);
        local.skipRows = static_cast<int32_t>(skip + 1);
        std::string text = "#\n";
        prefixBytes = text.size();
        text += piece.bytes;
        own = parse(text, local);
    }
    const int64_t ownColumns = own.matrix ? own.matrix->columns() : 0;
    const std::vector<int64_t> statuses = detail::allGather(comm, own.status);
    const std::vector<int64_t> columns = detail::allGather(comm, ownColumns);

    // The first piece that holds data rows or a fault decides.
    int first = 0;
    while (first < size && statuses[static_cast<std::size_t>(first)] == Parse::noData)
        ++first;
    if (first == size) {
        Matrix::TextError empty;
        Matrix::readTextFromString("", format, &empty);
        return failWith(empty, error);
    }
    bool failed = false;
    Matrix::TextError fault;
    if (rank == first && own.status == Parse::fault) {
        failed = true;
        fault = own.error;
        placeInText(fault, linesBefore, piece.start, prefixBytes, rank > 0);
    }
    const int64_t expected = columns[static_cast<std::size_t>(first)];
    if (rank > first && (own.status == Parse::fault ||
                         (own.status == Parse::rows && ownColumns != expected))) {
        // Parsed again after a row of the first data row's count.
        std::string text;
        const char delimiter = format.delimiter != 0 ? format.delimiter : ' ';
        for (int64_t j = 0; j < expected; ++j) {
            if (j > 0) text += delimiter;
            text += '0';
        }
        text += '\n';
        const std::size_t rowBytes = text.size();
        text += piece.bytes;
        Matrix::TextFormat local = format;
        local.skipRows = 0;
        own = parse(text, local);
        if (own.status == Parse::fault) {
            failed = true;
            fault = own.error;
            placeInText(fault, linesBefore, piece.start, rowBytes, true);
        } else if (own.matrix) {
            // Not reached for a fault that parsing alone found; kept whole for safety.
            own.matrix = own.matrix->getSubMatrixFromRow(1, own.matrix->rows(), 0,
                                                         own.matrix->columns());
        }
    }
    if (detail::agreeOnError(comm, failed, fault)) return failWith(fault, error);

    // The rows, moved to their owners.
    piece.bytes = std::string();
    const int64_t ownRows = own.matrix ? own.matrix->rows() : 0;
    const std::vector<int64_t> rowCounts = detail::allGather(comm, ownRows);
    std::vector<int64_t> rowStarts(static_cast<std::size_t>(size) + 1, 0);
    for (int q = 0; q < size; ++q)
        rowStarts[static_cast<std::size_t>(q) + 1] =
            rowStarts[static_cast<std::size_t>(q)] + rowCounts[static_cast<std::size_t>(q)];
    const int64_t total = rowStarts.back();
    if (total > INT32_MAX) return failWith(errorOf(Kind::tooLarge, "too many rows"), error);
    const auto rows = static_cast<int32_t>(total);
    const auto width = static_cast<int32_t>(expected);
    const auto overlap = [&](int64_t a0, int64_t a1, RowBlock b) {
        return std::max<int64_t>(0, std::min<int64_t>(a1, int64_t{b.first} + b.count) -
                                        std::max<int64_t>(a0, b.first));
    };
    const RowBlock mine = rowBlockOf(rows, size, rank);
    MatrixPtr local = Matrix::initWithValue(0.0, mine.count, width);
    const GridPtr grid = local->matrix();
    const GridPtr parsed = own.matrix ? own.matrix->matrix() : nullptr;
    const int64_t ownFirst = rowStarts[static_cast<std::size_t>(rank)];
    const std::size_t rowSize = static_cast<std::size_t>(width) * sizeof(double);
    detail::exchange(
        comm,
        [&](int q) {
            return static_cast<std::size_t>(
                       overlap(ownFirst, ownFirst + ownRows, rowBlockOf(rows, size, q))) *
                   rowSize;
        },
        [&](int q, char* out) {
            const RowBlock theirs = rowBlockOf(rows, size, q);
            const int64_t from = std::max<int64_t>(ownFirst, theirs.first);
            const int64_t count = overlap(ownFirst, ownFirst + ownRows, theirs);
            for (int64_t r = 0; r < count; ++r)
                std::memcpy(out + static_cast<std::size_t>(r) * rowSize,
                            (*parsed)[static_cast<std::size_t>(from - ownFirst + r)].data(),
                            rowSize);
        },
        [&](int q) {
            const int64_t theirFirst = rowStarts[static_cast<std::size_t>(q)];
            return static_cast<std::size_t>(overlap(
                       theirFirst, theirFirst + rowCounts[static_cast<std::size_t>(q)], mine)) *
                   rowSize;
        },
        [&](int q, const char* in) {
            const int64_t theirFirst = rowStarts[static_cast<std::size_t>(q)];
            const int64_t from = std::max<int64_t>(theirFirst, mine.first);
            const int64_t count =
                overlap(theirFirst, theirFirst + rowCounts[static_cast<std::size_t>(q)], mine);
            for (int64_t r = 0; r < count; ++r)
                std::memcpy((*grid)[static_cast<std::size_t>(from - mine.first + r)].data(),
                            in + static_cast<std::size_t>(r) * rowSize, rowSize);
        });
    if (error) *error = Matrix::TextError{};
    return DistributedMatrix::fromBlocks(comm, local, rows, width);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

bool supported(char delimiter) {
    return delimiter == 0 || delimiter == ',' || delimiter == ';' || delimiter == '\t';
}

bool failWrite(const Matrix::TextError& fault, Matrix::TextError* error) {
    if (error) *error = fault;
    return false;
}

// Writes all of text to fd (at offset, or at the descriptor's position when offset < 0); the
// errno of a failure, else 0.
int writeAll(int fd, std::string_view text, int64_t offset) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = offset < 0 ? ::write(fd, text.data() + done, text.size() - done)
                                     : ::pwrite(fd, text.data() + done, text.size() - done,
                                                offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string randomSuffix() {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string suffix(12, 'x');
    for (char& c : suffix)
        c = kLetters[device() % (sizeof kLetters - 1)];
    return suffix;
}

}  // namespace

bool writePartsToDescriptor(MPI_Comm comm, int fd, int root, std::string_view part,
                            Matrix::TextError* error) {
    const int size = sizeOf(comm);
    const int rank = rankOf(comm);
    const std::vector<int64_t> lengths = detail::allGather(comm, static_cast<int64_t>(part.size()));
    int failure = 0;
    if (rank == root) {
        std::string other;
        for (int q = 0; q < size; ++q) {
            if (q != root) {
                other.resize(static_cast<std::size_t>(lengths[static_cast<std::size_t>(q)]));
                detail::receiveBytes(comm, other.data(), other.size(), q, detail::kTagText);
            }
            if (failure == 0) failure = writeAll(fd, q == root ? part : other, -1);
        }
    } else {
        detail::sendBytes(comm, part.data(), part.size(), root, detail::kTagText);
    }
    MPI_Bcast(&failure, 1, MPI_INT, root, comm);
    if (failure != 0) return failWrite(errorOf(Kind::cannotWrite, systemMessage(failure)), error);
    if (error) *error = Matrix::TextError{};
    return true;
}

bool DistributedMatrix::writeTextToDescriptor(int fd, int root, const Matrix::TextFormat& format,
                                              Matrix::TextError* error) const {
    if (!supported(format.delimiter))
        return failWrite(errorOf(Kind::badFormat, "the delimiter is not ',', ';', tab or none"),
                         error);
    return writePartsToDescriptor(comm_, fd, root, local_->toText(format), error);
}

bool DistributedMatrix::writeText(const std::string& path, const Matrix::TextFormat& format,
                                  Matrix::TextError* error) const {
    if (!supported(format.delimiter))
        return failWrite(errorOf(Kind::badFormat, "the delimiter is not ',', ';', tab or none"),
                         error);
    return writeParts(comm_, path, local_->toText(format), error);
}

bool writeParts(MPI_Comm comm, const std::string& path, std::string_view part,
                Matrix::TextError* error) {
    const int rank = rankOf(comm);

    // Process 0 finds the file to replace (a link's target), and makes the new file beside it,
    // or opens a path that is not a regular file to write it in place.
    enum Mode : int { replace, inPlace, failed };
    int mode = failed;
    int failure = 0;
    int fd = -1;
    std::string target = path, temporary;
    mode_t bits = 0;
    bool existed = false;
    uid_t owner = 0;
    gid_t group = 0;
    if (rank == 0) {
        struct stat info {};
        if (path.empty() || path.find('\0') != std::string::npos) {
            failure = ENOENT;
        } else if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            if (S_ISDIR(info.st_mode)) {
                failure = EISDIR;
            } else {
                fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
                if (fd < 0) failure = errno;
                mode = fd >= 0 ? inPlace : failed;
            }
        } else {
            struct stat link {};
            if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
                if (char* resolved = ::realpath(path.c_str(), nullptr)) {
                    target = resolved;
                    std::free(resolved);
                }
            }
            existed = ::stat(target.c_str(), &info) == 0;
            if (existed) {
                bits = info.st_mode & 07777;
                owner = info.st_uid;
                group = info.st_gid;
            } else {
                const mode_t mask = ::umask(0);
                ::umask(mask);
                bits = 0666 & ~mask;
            }
            const std::size_t slash = target.rfind('/');
            const std::string directory =
                slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
            const std::string name =
                slash == std::string::npos ? target : target.substr(slash + 1);
            for (int attempt = 0; attempt < 100; ++attempt) {
                temporary = directory + "/." + name + "." + randomSuffix() + ".tmp";
                fd = ::open(temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
                if (fd >= 0 || errno != EEXIST) break;
            }
            if (fd < 0) failure = errno;
            mode = fd >= 0 ? replace : failed;
        }
    }
    MPI_Bcast(&mode, 1, MPI_INT, 0, comm);
    MPI_Bcast(&failure, 1, MPI_INT, 0, comm);
    if (mode == failed) return failWrite(errorOf(Kind::cannotWrite, systemMessage(failure)), error);
    if (mode == inPlace) {
        const bool written = writePartsToDescriptor(comm, fd, 0, part, error);
        if (rank == 0 && ::close(fd) != 0 && written) {
            failure = errno;
        }
        MPI_Bcast(&failure, 1, MPI_INT, 0, comm);
        if (written && failure != 0)
            return failWrite(errorOf(Kind::cannotWrite, systemMessage(failure)), error);
        return written;
    }

    // Every process writes its rows' text at its offset and flushes it.
    int64_t length = static_cast<int64_t>(temporary.size());
    MPI_Bcast(&length, 1, MPI_INT64_T, 0, comm);
    temporary.resize(static_cast<std::size_t>(length));
    detail::broadcastBytes(comm, temporary.data(), temporary.size(), 0);
    const std::vector<int64_t> lengths = detail::allGather(comm, static_cast<int64_t>(part.size()));
    int64_t offset = 0;
    for (int q = 0; q < rank; ++q)
        offset += lengths[static_cast<std::size_t>(q)];
    if (rank != 0) fd = ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    failure = fd < 0 ? errno : writeAll(fd, part, offset);
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (fd >= 0 && ::close(fd) != 0 && failure == 0) failure = errno;
    Matrix::TextError fault = errorOf(Kind::cannotWrite, systemMessage(failure));
    bool ok = !detail::agreeOnError(comm, failure != 0, fault);

    // Process 0 gives the new file its bits and puts it in place, or removes it.
    if (rank == 0) {
        failure = 0;
        if (ok) {
            if (::chmod(temporary.c_str(), bits) != 0) failure = errno;
            if (failure == 0 && existed)
                static_cast<void>(::chown(temporary.c_str(), owner, group));  // where allowed
            if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
            if (failure == 0) {
                const std::size_t slash = target.rfind('/');
                const std::string directory = slash == std::string::npos
                                                  ? "."
                                                  : (slash == 0 ? "/" : target.substr(0, slash));
                const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dir >= 0) {
                    static_cast<void>(::fsync(dir));
                    ::close(dir);
                }
            }
        }
        if (!ok || failure != 0) ::unlink(temporary.c_str());
        if (ok && failure != 0) fault = errorOf(Kind::cannotWrite, systemMessage(failure));
    }
    if (ok) ok = !detail::agreeOnError(comm, rank == 0 && failure != 0, fault);
    if (!ok) return failWrite(fault, error);
    if (error) *error = Matrix::TextError{};
    return true;
}

}  // namespace velkar::mpi
