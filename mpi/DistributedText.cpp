// Reading and writing text in parallel.
//
// Reading: the text is cut into one piece per process, each piece beginning just after a line
// feed (a byte that no UTF-8 sequence holds and that always ends a line, so a piece holds whole
// lines). Each process parses its piece with Matrix::readTextFromString, which knows every rule
// of the format; what a piece cannot know by itself comes from the pieces before it: how many
// lines and data rows precede it (for the skipped lines and every error's place), and the text's
// first data row, which fixes the field count, a trailing delimiter and so on for every row
// after it. So a piece is parsed behind a one-line prefix: "#" (a comment, which the reader
// skips, so that a byte-order mark at the piece's start is not taken for the text's) up to the
// piece that holds the first data row, and that row's own line in every later piece, whose first
// parsed row is then dropped. The reader then finds every fault where one pass over the whole
// text finds it, and the first in text order is the one reported.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mpi/VelkarMPI.h"
#include "mpi/detail/lines.h"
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

// The comment line that a piece is parsed behind until the text's first data row is known.
constexpr std::string_view kComment = "#\n";

// Unmaps a buffer of so many bytes.
struct Unmap {
    std::size_t bytes;
    void operator()(char* p) const noexcept { ::munmap(p, bytes); }
};

// This process's piece of the text, and its offset in the text. Its bytes lie behind room for a
// line (the comment, then the text's first data row) that the piece is parsed after, so that
// putting the line before them copies the line alone. The buffer is mapped fresh, so that none
// of it is written before the text is read into it.
class Piece {
public:
    int64_t start = 0;

    // Room for size bytes of text.
    char* allocate(std::size_t size) {
        const std::size_t bytes = kRoom + std::max<std::size_t>(size, 1);
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Huge pages where the system gives them: fewer faults as the text is read in.
        static_cast<void>(::madvise(p, bytes, MADV_HUGEPAGE));
        buffer_.reset(static_cast<char*>(p));
        buffer_.get_deleter().bytes = bytes;
        size_ = size;
        copy_ = std::string();
        return buffer_.get() + kRoom;
    }

    std::string_view text() const {
        return buffer_ ? std::string_view(buffer_.get() + kRoom, size_) : std::string_view();
    }

    // The line, then the text: in place when the room holds the line, else in a copy.
    std::string_view behind(std::string_view line) {
        if (line.size() <= kRoom && buffer_) {
            char* begin = buffer_.get() + kRoom - line.size();
            std::memcpy(begin, line.data(), line.size());
            return std::string_view(begin, line.size() + size_);
        }
        copy_.assign(line);
        copy_ += text();
        return copy_;
    }

    void release() {
        buffer_.reset();
        size_ = 0;
        copy_ = std::string();
    }

private:
    // The room for the line before the text: a data row's line longer than this is copied.
    static constexpr std::size_t kRoom = std::size_t{1} << 20;

    std::unique_ptr<char, Unmap> buffer_{nullptr, Unmap{0}};
    std::size_t size_ = 0;
    std::string copy_;
};

// Reads size bytes of fd at offset at into out, in blocks of 4 MiB on up to `threads` threads
// (copying from the page cache, and faulting the buffer in, go several times faster so); a file
// that shrank reads as zeros past its end. The errno of a failed read, else 0.
int readFully(int fd, char* out, std::size_t size, int64_t at, int threads) {
    constexpr std::size_t kBlock = std::size_t{4} << 20;
    const std::size_t blocks = (size + kBlock - 1) / kBlock;
    std::atomic<std::size_t> next{0};
    std::atomic<int> failure{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < blocks && failure.load() == 0;) {
            char* p = out + i * kBlock;
            const std::size_t length = std::min(kBlock, size - i * kBlock);
            std::size_t done = 0;
            while (done < length) {
                const ssize_t n = ::pread(fd, p + done, length - done,
                                          at + static_cast<int64_t>(i * kBlock + done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    failure.store(errno);
                    return;
                }
                if (n == 0) {  // the file shrank while it was read
                    std::memset(p + done, 0, length - done);
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
        }
    };
    std::vector<std::thread> helpers;
    const auto wanted = static_cast<std::size_t>(std::max(threads, 1));
    try {
        while (helpers.size() + 1 < std::min(wanted, blocks))
            helpers.emplace_back(work);
    } catch (const std::system_error&) {  // fewer threads, then
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
    return failure.load();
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
                const std::string_view part = text.substr(static_cast<std::size_t>(first),
                                                          static_cast<std::size_t>(last - first));
                std::copy(part.begin(), part.end(), piece.allocate(part.size()));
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
    const auto length = static_cast<std::size_t>(header[1]);
    detail::receiveBytes(comm, piece.allocate(length), length, root, detail::kTagText);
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
// whole text: the piece begins at byte start, after linesBefore lines and rowsBefore data rows
// (less one for a prefix that is a data row).
void placeInText(Matrix::TextError& error, int64_t linesBefore, int64_t start,
                 std::size_t prefixBytes, bool prefixed, int64_t rowsBefore) {
    if (error.line <= 0) return;
    error.line += linesBefore - (prefixed ? 1 : 0);
    error.offset += start - static_cast<int64_t>(prefixBytes);
    error.dataRows += rowsBefore;
}

DistributedMatrixPtr failWith(const Matrix::TextError& error, Matrix::TextError* out) {
    if (out) *out = error;
    return nullptr;
}

}  // namespace

// The reader's way to a distributed matrix: its blocks are built whole, of the right counts,
// and handed over without a copy.
class TextPieces {
public:
    static DistributedMatrixPtr adopt(MPI_Comm comm, int32_t rows, int32_t columns,
                                      MatrixPtr local) {
        return DistributedMatrix::make(comm, rows, columns, std::move(local));
    }
};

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
            const auto length = static_cast<std::size_t>(end - start);
            failure = readFully(fd, piece.allocate(length), length, start, Matrix::threadCount());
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

namespace {

// The length of the line break at text[at] (LF, CR LF, CR, VT, FF, U+0085, U+2028, U+2029), 0
// when there is none.
std::size_t breakLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned c = byte(at);
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == '\r') return byte(at + 1) == '\n' ? 2 : 1;
    if (c == 0xC2 && byte(at + 1) == 0x85) return 2;
    if (c == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9))
        return 3;
    return 0;
}

// The end of the line that begins at `from` in text, past its break (LF, CR LF, CR, VT, FF,
// U+0085, U+2028, U+2029), or the text's end.
std::size_t lineEnd(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i)
        if (const std::size_t n = breakLength(text, i)) return i + n;
    return text.size();
}

// Where a piece's first data row is: parses of ever longer runs of its first lines (doubling,
// then halving) find the fewest lines that hold a data row or a fault. *row is that row's line,
// its break included; the parse says whether a row, a fault or neither came first.
Parse firstRow(std::string_view text, std::size_t start, const Matrix::TextFormat& format,
               std::string* row) {
    std::vector<std::size_t> ends;  // ends[k - 1]: the end of the first k lines after start
    const auto endOf = [&](std::size_t lines) {
        while (ends.size() < lines && (ends.empty() ? start : ends.back()) < text.size())
            ends.push_back(lineEnd(text, ends.empty() ? start : ends.back()));
        return ends[std::min(lines, ends.size()) - 1];
    };
    const auto parseLines = [&](std::size_t lines) {
        return parse(text.substr(0, endOf(lines)), format);
    };
    if (start >= text.size()) return parse(text, format);
    std::size_t low = 0, high = 1;  // low lines hold neither; high may
    Parse found = parseLines(high);
    while (found.status == Parse::noData && endOf(high) < text.size()) {
        low = high;
        high *= 2;
        found = parseLines(high);
    }
    if (found.status == Parse::noData) return found;
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        Parse tried = parseLines(middle);
        if (tried.status == Parse::noData) {
            low = middle;
        } else {
            high = middle;
            found = std::move(tried);
        }
    }
    // The row's line ends with a line feed in place of its own break: a CR there would join a
    // line feed at the start of the piece it is put before into one break.
    const std::size_t begin = high == 1 ? start : endOf(high - 1);
    const std::string_view line = text.substr(begin, endOf(high) - begin);
    std::size_t cut = 0;  // where the line's break begins
    while (cut < line.size() && breakLength(line, cut) == 0)
        ++cut;
    row->assign(line.substr(0, cut));
    *row += '\n';
    return found;
}

}  // namespace

DistributedMatrixPtr readPieces(MPI_Comm comm, Piece piece, const Matrix::TextFormat& format,
                                Matrix::TextError* error) {
    const int size = sizeOf(comm);
    const int rank = rankOf(comm);

    // The lines before each piece (the last piece's own are before none).
    const std::string_view content = piece.text();
    const std::vector<int64_t> lines = detail::allGather(
        comm, rank + 1 < size
                  ? detail::countLineBreaks(content.data(), content.data() + content.size())
                  : 0);
    int64_t linesBefore = 0;
    for (int q = 0; q < rank; ++q)
        linesBefore += lines[static_cast<std::size_t>(q)];

    // Each piece as it would be read alone: the first as it is, the others behind the comment
    // line, with the skipped lines that fall in them (and one more for the comment).
    std::string_view own = content;
    Matrix::TextFormat alone = format;
    std::size_t prefixBytes = 0;
    if (rank > 0) {
        own = piece.behind(kComment);
        prefixBytes = kComment.size();
        // (More lines skipped than the piece holds skip it all.)
        const int64_t skip = std::clamp<int64_t>(int64_t{format.skipRows} - linesBefore, 0,
                                                 int64_t{INT32_MAX} - 1);
        alone.skipRows = static_cast<int32_t>(skip + 1);
    }

    // The first piece that holds a data row or a fault decides: a fault there, before any data
    // row of the text, is the text's first; else its first data row is the text's, which every
    // later piece is read after.
    std::string rowLine;
    const Parse head = firstRow(own, prefixBytes, alone, &rowLine);
    const std::vector<int64_t> statuses = detail::allGather(comm, head.status);
    int first = 0;
    while (first < size && statuses[static_cast<std::size_t>(first)] == Parse::noData)
        ++first;
    if (first == size) {
        Matrix::TextError empty;
        Matrix::readTextFromString("", format, &empty);
        return failWith(empty, error);
    }
    Matrix::TextError fault;
    if (statuses[static_cast<std::size_t>(first)] == Parse::fault) {
        if (rank == first) {
            fault = head.error;
            placeInText(fault, linesBefore, piece.start, prefixBytes, rank > 0, 0);
        }
        detail::agreeOnError(comm, rank == first, fault);
        return failWith(fault, error);
    }
    int64_t rowLength = static_cast<int64_t>(rowLine.size());
    MPI_Bcast(&rowLength, 1, MPI_INT64_T, first, comm);
    rowLine.resize(static_cast<std::size_t>(rowLength));
    detail::broadcastBytes(comm, rowLine.data(), rowLine.size(), first);

    // Every piece whole: the first that holds data as it is, the later ones behind the text's
    // first data row (whose own row is then dropped).
    Parse whole;
    bool prefixedByRow = false;
    if (rank == first) {
        whole = parse(own, alone);
    } else if (rank > first) {
        prefixBytes = rowLine.size();
        prefixedByRow = true;
        Matrix::TextFormat after = format;
        after.skipRows = 0;
        whole = parse(piece.behind(rowLine), after);
    }
    piece.release();
    const bool failed = whole.status == Parse::fault;
    int64_t ownRows = whole.matrix ? whole.matrix->rows() - (prefixedByRow ? 1 : 0) : 0;
    const std::vector<int64_t> rowCounts = detail::allGather(comm, failed ? 0 : ownRows);
    int64_t rowsBefore = 0;
    for (int q = 0; q < rank; ++q)
        rowsBefore += rowCounts[static_cast<std::size_t>(q)];
    if (failed) {
        fault = whole.error;
        placeInText(fault, linesBefore, piece.start, prefixBytes, rank > 0,
                    rowsBefore - (prefixedByRow ? 1 : 0));
    }
    if (detail::agreeOnError(comm, failed, fault)) return failWith(fault, error);

    // The rows, moved to their owners.
    std::vector<int64_t> rowStarts(static_cast<std::size_t>(size) + 1, 0);
    for (int q = 0; q < size; ++q)
        rowStarts[static_cast<std::size_t>(q) + 1] =
            rowStarts[static_cast<std::size_t>(q)] + rowCounts[static_cast<std::size_t>(q)];
    const int64_t total = rowStarts.back();
    if (total > INT32_MAX) return failWith(errorOf(Kind::tooLarge, "too many rows"), error);
    const auto rows = static_cast<int32_t>(total);
    int64_t width = whole.matrix ? whole.matrix->columns() : 0;
    MPI_Bcast(&width, 1, MPI_INT64_T, first, comm);
    const auto columns = static_cast<int32_t>(width);
    const auto overlap = [&](int64_t a0, int64_t a1, RowBlock b) {
        return std::max<int64_t>(0, std::min<int64_t>(a1, int64_t{b.first} + b.count) -
                                        std::max<int64_t>(a0, b.first));
    };
    const RowBlock mine = rowBlockOf(rows, size, rank);
    const int64_t ownFirst = rowStarts[static_cast<std::size_t>(rank)];
    const std::size_t skipped = prefixedByRow ? 1 : 0;  // the prefix's row
    // Rows parsed here that are this process's own, as on one process, serve as they are.
    if (!prefixedByRow && ownFirst == mine.first && ownRows == mine.count && whole.matrix) {
        if (error) *error = Matrix::TextError{};
        return TextPieces::adopt(comm, rows, columns, std::move(whole.matrix));
    }
    MatrixPtr local = Matrix::initWithValue(0.0, mine.count, columns);
    const GridPtr grid = local->matrix();
    const GridPtr parsed = whole.matrix ? whole.matrix->matrix() : nullptr;
    // The rows that stay here change places with the new block's (no one else holds the parsed
    // grid); the others go to their owners.
    const int64_t stayFirst = std::max<int64_t>(ownFirst, mine.first);
    const int64_t staying = overlap(ownFirst, ownFirst + ownRows, mine);
    for (int64_t r = 0; r < staying; ++r)
        (*grid)[static_cast<std::size_t>(stayFirst - mine.first + r)].swap(
            (*parsed)[skipped + static_cast<std::size_t>(stayFirst - ownFirst + r)]);
    const std::size_t rowSize = static_cast<std::size_t>(columns) * sizeof(double);
    detail::exchange(
        comm,
        [&](int q) {
            if (q == rank) return std::size_t{0};
            return static_cast<std::size_t>(
                       overlap(ownFirst, ownFirst + ownRows, rowBlockOf(rows, size, q))) *
                   rowSize;
        },
        [&](int q, char* out) {
            const RowBlock theirs = rowBlockOf(rows, size, q);
            const int64_t from = std::max<int64_t>(ownFirst, theirs.first);
            const int64_t count = overlap(ownFirst, ownFirst + ownRows, theirs);
            for (int64_t r = 0; r < count; ++r)
                std::memcpy(
                    out + static_cast<std::size_t>(r) * rowSize,
                    (*parsed)[skipped + static_cast<std::size_t>(from - ownFirst + r)].data(),
                    rowSize);
        },
        [&](int q) {
            if (q == rank) return std::size_t{0};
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
    return TextPieces::adopt(comm, rows, columns, std::move(local));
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
