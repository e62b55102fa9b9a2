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

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

constexpr std::size_t kBlockSize = std::size_t{1} << 17;

}  // namespace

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

}  // namespace velkar::text
