// The text matrix reader: cuts UTF-8 text into rows and tokens in one pass over the bytes.
#include "Velkar/text/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "Velkar/text/number.h"
#include "Velkar/text/utf8.h"

namespace velkar::text {
namespace {

using Kind = Matrix::TextError::Kind;

// Builds the grid from text handed over in segments. Every segment but the last ends right after
// an ASCII separator, so no token and no UTF-8 sequence continues into the next one. With an error
// to fill, it also keeps the place of the current line, to say where a failure lies.
class TextParser {
public:
    TextParser(std::size_t countLimit, Matrix::TextError* error)
        : countLimit_(countLimit), error_(error) {}

    // Parses one segment, which begins at byte `offset` of the text; false when it is not valid
    // UTF-8 or a count exceeds the limit.
    bool feed(const char* p, const char* const end, bool last, int64_t offset) {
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

private:
    // Moves the finished row into the grid and starts the next one; at is where the line ends.
    bool endLine(const char* at) {
        if (grid_.size() >= countLimit_) return tooLarge(at, "more lines than a matrix can hold");
        if (grid_.empty() && row_.size() > countLimit_)
            return tooLarge(at, "more values on the first line than a matrix can hold");
        const std::size_t length = row_.size();
        if (row_.capacity() - length > length / 8 + 4) row_.shrink_to_fit();
        grid_.push_back(std::move(row_));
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
        error_->line = static_cast<int64_t>(grid_.size()) + 1;
        error_->column = carried_ + characterCount(lineStart_, at) + 1;
        error_->offset = segmentOffset_ + (at - segment_);
    }

    std::size_t countLimit_;
    Matrix::TextError* error_;
    Grid grid_;
    Row row_;
    // The current segment and line, for the place of a failure.
    const char* segment_ = nullptr;
    int64_t segmentOffset_ = 0;
    const char* lineStart_ = nullptr;  // in this segment, or the segment's start
    int64_t carried_ = 0;              // characters of the line in earlier segments
};

void fillError(Matrix::TextError* error, Kind kind, std::string message) {
    if (error == nullptr) return;
    *error = Matrix::TextError{};
    error->kind = kind;
    error->message = std::move(message);
}

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

constexpr std::size_t kBlockSize = std::size_t{1} << 17;

}  // namespace

std::optional<Grid> parseMatrixText(std::string_view text, std::size_t countLimit,
                                    Matrix::TextError* error) {
    if (error != nullptr) *error = Matrix::TextError{};
    TextParser parser(countLimit, error);
    const std::size_t skip = byteOrderMarkLength(text.data(), text.size());
    if (!parser.feed(text.data() + skip, text.data() + text.size(), true,
                     static_cast<int64_t>(skip)))
        return std::nullopt;
    return parser.take();
}

std::optional<Grid> loadMatrixFile(const std::string& path, std::size_t countLimit,
                                   Matrix::TextError* error) {
    if (error != nullptr) *error = Matrix::TextError{};
    if (path.empty()) {
        fillError(error, Kind::cannotOpen, "the path is empty");
        return std::nullopt;
    }
    if (path.find('\0') != std::string::npos) {
        fillError(error, Kind::cannotOpen, "the path holds a NUL character");
        return std::nullopt;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fillError(error, Kind::cannotOpen, systemMessage(errno));
        return std::nullopt;
    }
    const FileCloser closer{fd};

    // The text is read in blocks and parsed up to the last ASCII separator of what has arrived;
    // the unparsed tail moves to the front. The buffer grows only for a tail that fills it.
    std::size_t capacity = kBlockSize;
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
