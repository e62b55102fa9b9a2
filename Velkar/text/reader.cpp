// The text matrix reader: cuts UTF-8 text into rows and tokens in one pass over the bytes.
#include "Velkar/text/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "Velkar/detail/buffers.h"
#include "Velkar/detail/grid_build.h"
#include "Velkar/detail/threads.h"
#include "Velkar/text/number.h"
#include "Velkar/text/utf8.h"

namespace velkar::text {
namespace {

using Kind = Matrix::TextError::Kind;

// Builds the grid from text handed over in segments. Every segment but the last ends right after
// an ASCII separator, so no token and no UTF-8 sequence continues into the next one. The rows go
// to a grid of the parser's own, or into rows made beforehand: those of one chunk of a text whose
// line breaks were counted, its first row not the text's first unless firstLine says so. With an
// error to fill (one pass over a whole text only), it also keeps the place of the current line,
// to say where a failure lies.
class TextParser {
public:
    explicit TextParser(std::size_t countLimit, Matrix::TextError* error = nullptr)
        : countLimit_(countLimit), error_(error) {}
    TextParser(std::size_t countLimit, Row* rows, std::size_t rowCount, bool firstLine)
        : countLimit_(countLimit), rows_(rows), rowCount_(rowCount), firstLine_(firstLine) {}

    // Parses one segment, which begins at byte `offset` of the text; false when it is not valid
    // UTF-8 or a count exceeds the limit.
    bool feed(const char* p, const char* const end, bool last, int64_t offset = 0) {
        segment_ = p;
        segmentOffset_ = offset;
        lineStart_ = p;
        for (;;) {
            // p is at the start of a token.
            if (p == end) {
                if (!last) return pause(end);
                row_.push_back(0.0);  // the text ends with an empty token
                return endLine(p);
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
                if (p == end) return last ? endLine(p) : pause(end);
                const auto c = static_cast<unsigned char>(*p);
                ending = static_cast<ByteClass>(kByteClass[c]);
                if (ending == kMultiByte) {
                    std::size_t length = 0;
                    ending = classifySequence(reinterpret_cast<const unsigned char*>(p),
                                              reinterpret_cast<const unsigned char*>(end), length);
                    if (ending == kInvalid) return invalid(p, end);
                    p += length;
                } else {
                    ++p;
                }
            }
            if (ending == kLineBreak) {
                if (!endLine(p)) return false;
                lineStart_ = p;
                carried_ = 0;
            }
        }
    }

    Grid take() { return std::move(grid_); }

    // The rows finished so far.
    std::size_t rowsDone() const { return done_; }

private:
    // Moves the finished row into the grid and starts the next one; at is where the line ends.
    bool endLine(const char* at) {
        if (done_ >= countLimit_) return tooLarge(at, "more lines than a matrix can hold");
        if (done_ == 0 && firstLine_ && row_.size() > countLimit_)
            return tooLarge(at, "more values on the first line than a matrix can hold");
        const std::size_t length = row_.size();
        if (row_.capacity() - length > length / 8 + 4) row_.shrink_to_fit();
        if (rows_ != nullptr) {
            if (done_ == rowCount_) return false;  // more lines than were counted: never
            rows_[done_] = std::move(row_);
        } else {
            grid_.push_back(std::move(row_));
        }
        ++done_;
        row_ = Row();
        row_.reserve(length);  // rows mostly repeat the previous row's length
        return true;
    }

    // The segment ends inside a line: the characters it holds of that line are carried over.
    bool pause(const char* end) {
        if (error_ != nullptr) carried_ += characterCount(lineStart_, end);
        return true;
    }

    bool invalid(const char* at, const char* end) {
        if (error_ == nullptr) return false;
        locate(Kind::notUtf8, "not valid UTF-8", at);
        error_->text = escapedBytes(at, at + brokenSequenceLength(at, end));
        return false;
    }

    bool tooLarge(const char* at, const char* message) {
        if (error_ == nullptr) return false;
        locate(Kind::tooLarge, message, at);
        return false;
    }

    void locate(Kind kind, const char* message, const char* at) {
        *error_ = Matrix::TextError{};
        error_->kind = kind;
        error_->message = message;
        error_->line = static_cast<int64_t>(done_) + 1;
        error_->column = carried_ + characterCount(lineStart_, at) + 1;
        error_->offset = segmentOffset_ + (at - segment_);
    }

    std::size_t countLimit_;
    Matrix::TextError* error_ = nullptr;
    Row* rows_ = nullptr;
    std::size_t rowCount_ = 0;
    bool firstLine_ = true;
    std::size_t done_ = 0;
    Grid grid_;
    Row row_;
    // The current segment and line, for the place of a failure.
    const char* segment_ = nullptr;
    int64_t segmentOffset_ = 0;
    const char* lineStart_ = nullptr;  // in this segment, or the segment's start
    int64_t carried_ = 0;              // characters of the line in earlier segments
};

// Counts the line breaks of [p, end) into breaks; false when the bytes are not valid UTF-8.
bool countLineBreaks(const char* p, const char* const end, std::size_t& breaks) {
    std::size_t count = 0;
    while (p != end) {
        // Eight bytes at a time past those that are neither below U+000E nor above U+007F: the
        // digits, signs, points and spaces of most text.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
            if (((word - kOnes * 0x0E) | word) & kHighs) break;
            p += 8;
        }
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        const auto kind = static_cast<ByteClass>(kByteClass[c]);
        if (kind == kMultiByte) {
            std::size_t length = 0;
            const ByteClass sequence =
                classifySequence(reinterpret_cast<const unsigned char*>(p),
                                 reinterpret_cast<const unsigned char*>(end), length);
            if (sequence == kInvalid) return false;
            count += sequence == kLineBreak;
            p += length;
        } else {
            count += kind == kLineBreak;
            ++p;
        }
    }
    breaks = count;
    return true;
}

}  // namespace

std::vector<Chunk> cutChunks(std::string_view text, std::size_t chunkBytes) {
    chunkBytes = std::max<std::size_t>(chunkBytes, 1);
    std::vector<Chunk> chunks;
    Chunk chunk;
    for (;;) {
        // At least chunkBytes bytes, up to the first U+000A from there on.
        chunk.end = text.size();
        if (text.size() - chunk.begin > chunkBytes) {
            const std::size_t from = chunk.begin + chunkBytes - 1;
            const void* found = std::memchr(text.data() + from, '\n', text.size() - from);
            if (found != nullptr)
                chunk.end =
                    static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
        }
        chunks.push_back(chunk);
        if (chunk.end == text.size()) return chunks;
        chunk.begin = chunk.end;
    }
}

namespace {

// The grid of text (its byte-order mark taken off) parsed in chunks on up to `threads` threads:
// the line breaks of every chunk counted first, then the grid made with every row, and the chunks
// turned into their rows in place. The same grid, or the same refusal, as one pass.
std::optional<Grid> parseInChunks(std::string_view text, std::vector<Chunk>& chunks,
                                  std::size_t countLimit, std::size_t threads) {
    std::atomic<bool> failed{false};
    detail::parallelFor(chunks.size(), threads, [&](std::size_t i, std::size_t) {
        if (failed.load(std::memory_order_relaxed)) return;
        Chunk& chunk = chunks[i];
        std::size_t breaks = 0;
        if (!countLineBreaks(text.data() + chunk.begin, text.data() + chunk.end, breaks))
            failed.store(true, std::memory_order_relaxed);
        // The last chunk holds the line after the last break as well.
        chunk.rows = breaks + (i + 1 == chunks.size() ? 1 : 0);
    });
    if (failed.load()) return std::nullopt;
    std::size_t rows = 0;
    for (Chunk& chunk : chunks) {
        chunk.firstRow = rows;
        rows += chunk.rows;
    }
    if (rows > countLimit) return std::nullopt;
    Grid grid(rows);
    detail::parallelFor(chunks.size(), threads, [&](std::size_t i, std::size_t) {
        if (failed.load(std::memory_order_relaxed)) return;
        const Chunk& chunk = chunks[i];
        TextParser parser(countLimit, grid.data() + chunk.firstRow, chunk.rows, i == 0);
        const bool last = i + 1 == chunks.size();
        if (!parser.feed(text.data() + chunk.begin, text.data() + chunk.end, last) ||
            parser.rowsDone() != chunk.rows)
            failed.store(true, std::memory_order_relaxed);
    });
    if (failed.load()) return std::nullopt;
    return grid;
}

}  // namespace

namespace {

// Reads [offset, offset + length) of fd into p with pread; the bytes read, short at the end of the
// file, or nullopt when a read fails.
std::optional<std::size_t> readAt(int fd, char* p, std::size_t length, std::size_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

std::unique_ptr<char, FreeDeleter> readWhole(int fd, std::size_t expected, std::size_t threads,
                                             std::optional<std::size_t>& size, int& errorNumber) {
    constexpr std::size_t kReadBlock = std::size_t{4} << 20;
    std::size_t capacity = expected + 1;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(capacity)));
    if (!buffer) throw std::bad_alloc();
    detail::adviseHugePages(buffer.get(), capacity);
    const std::size_t blocks = (expected + kReadBlock - 1) / kReadBlock;
    std::atomic<bool> failed{false}, shorter{false};
    std::atomic<int> failure{0};
    detail::parallelFor(blocks, std::min(threads, blocks), [&](std::size_t i, std::size_t) {
        const std::size_t offset = i * kReadBlock;
        const std::size_t length = std::min(kReadBlock, expected - offset);
        const std::optional<std::size_t> got = readAt(fd, buffer.get() + offset, length, offset);
        if (!got) {
            failure.store(errno, std::memory_order_relaxed);
            failed.store(true, std::memory_order_relaxed);
        }
        if (got && *got < length) shorter.store(true, std::memory_order_relaxed);
    });
    if (failed.load()) {
        errorNumber = failure.load();
        return buffer;
    }
    std::size_t done = shorter.load() ? 0 : expected;
    for (;;) {
        if (done == capacity) {
            capacity *= 2;
            char* grown = static_cast<char*>(std::realloc(buffer.get(), capacity));
            if (grown == nullptr) throw std::bad_alloc();
            static_cast<void>(buffer.release());
            buffer.reset(grown);
        }
        const std::optional<std::size_t> got =
            readAt(fd, buffer.get() + done, capacity - done, done);
        if (!got) {
            errorNumber = errno;
            return buffer;
        }
        if (*got == 0) break;
        done += *got;
    }
    size = done;
    return buffer;
}

std::optional<Grid> parseMatrixText(std::string_view text, std::size_t countLimit,
                                    Matrix::TextError* error, const Chunking& chunking) {
    if (error != nullptr) *error = Matrix::TextError{};
    const std::size_t mark = byteOrderMarkLength(text.data(), text.size());
    text.remove_prefix(mark);
    const std::size_t threads =
        detail::threadsFor(static_cast<double>(text.size()), chunking.bytesPerThread);
    if (threads > 1) {
        std::vector<Chunk> chunks = cutChunks(text, chunking.chunkFor(text.size(), threads));
        if (chunks.size() > 1) {
            std::optional<Grid> grid =
                parseInChunks(text, chunks, countLimit, std::min(threads, chunks.size()));
            // The chunks say only that the text is refused; one pass finds where.
            if (grid || error == nullptr) return grid;
        }
    }
    TextParser parser(countLimit, error);
    if (!parser.feed(text.data(), text.data() + text.size(), true, static_cast<int64_t>(mark)))
        return std::nullopt;
    return parser.take();
}

WholeFile readWholeIfShared(int fd, const struct stat& status, const Chunking& chunking,
                            Matrix::TextError* error) {
    WholeFile file;
    if (!S_ISREG(status.st_mode) || status.st_size <= 0) return file;
    const auto expected = static_cast<std::size_t>(status.st_size);
    const std::size_t threads =
        detail::threadsFor(static_cast<double>(expected), chunking.bytesPerThread);
    if (threads <= 1) return file;
    std::optional<std::size_t> size;
    int errorNumber = 0;
    file.data = readWhole(fd, expected, threads, size, errorNumber);
    if (!size) {
        fillError(error, Kind::cannotRead, systemMessage(errorNumber));
        file.outcome = WholeFile::Outcome::failed;
        return file;
    }
    file.outcome = WholeFile::Outcome::read;
    file.size = *size;
    return file;
}

std::optional<Grid> loadMatrixFile(const std::string& path, std::size_t countLimit,
                                   Matrix::TextError* error, const Chunking& chunking) {
    if (error != nullptr) *error = Matrix::TextError{};
    const int fd = openTextFile(path, error);
    if (fd < 0) return std::nullopt;
    const FileCloser closer{fd};

    // A regular file large enough to share among threads is read whole and parsed in chunks.
    struct stat status;
    if (::fstat(fd, &status) == 0) {
        const WholeFile whole = readWholeIfShared(fd, status, chunking, error);
        if (whole.outcome == WholeFile::Outcome::failed) return std::nullopt;
        if (whole.outcome == WholeFile::Outcome::read)
            return parseMatrixText(std::string_view(whole.data.get(), whole.size), countLimit,
                                   error, chunking);
    }

    // The text is read in blocks and parsed up to the last ASCII separator of what has arrived;
    // the unparsed tail moves to the front. The buffer grows only for a tail that fills it.
    std::size_t capacity = kReadBlockSize;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(capacity)));
    if (!buffer) throw std::bad_alloc();
    int64_t base = 0;          // the file offset of the buffer's first byte
    std::size_t begin = 0;     // start of the bytes not yet parsed
    std::size_t searched = 0;  // bytes before this hold no separator after `begin`
    std::size_t size = 0;      // bytes in the buffer
    bool started = false;      // whether the byte-order mark has been looked for
    TextParser parser(countLimit, error);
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
            // A directory opens for reading; its first read fails.
            fillError(error, errno == EISDIR ? Kind::cannotOpen : Kind::cannotRead,
                      systemMessage(errno));
            return std::nullopt;
        }
        if (n == 0) {
            if (!started) begin = byteOrderMarkLength(data, size);
            if (!parser.feed(data + begin, data + size, true, base + static_cast<int64_t>(begin)))
                return std::nullopt;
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
        if (!parser.feed(data + begin, data + cut, false, base + static_cast<int64_t>(begin)))
            return std::nullopt;
        std::memmove(data, data + cut, size - cut);
        base += static_cast<int64_t>(cut);
        size -= cut;
        begin = 0;
        searched = size;
    }
}

std::vector<Matrix::LoadReport::RaggedRow> raggedRows(const Grid& grid) {
    std::vector<Matrix::LoadReport::RaggedRow> out;
    for (std::size_t r = 1; r < grid.size(); ++r)
        if (grid[r].size() != grid.front().size())
            out.push_back({static_cast<int64_t>(r) + 1, static_cast<int64_t>(grid[r].size())});
    return out;
}

void fillError(Matrix::TextError* error, Kind kind, std::string message) {
    if (error == nullptr) return;
    *error = Matrix::TextError{};
    error->kind = kind;
    error->message = std::move(message);
}

int openTextFile(const std::string& path, Matrix::TextError* error) {
    if (path.empty()) {
        fillError(error, Kind::cannotOpen, "the path is empty");
        return -1;
    }
    if (path.find('\0') != std::string::npos) {
        fillError(error, Kind::cannotOpen, "the path holds a NUL character");
        return -1;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fillError(error, Kind::cannotOpen, systemMessage(errno));
    return fd;
}

std::string systemMessage(int errorNumber) {
    return std::system_category().message(errorNumber);
}

std::string escapedBytes(const char* first, const char* last) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (; first != last; ++first) {
        const auto c = static_cast<unsigned char>(*first);
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

}  // namespace velkar::text
