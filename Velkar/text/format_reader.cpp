// The format reader: one pass over the bytes, whole lines at a time, std::from_chars for the
// values that are plain numbers and parseLeadingNumber for the rest.
#include "Velkar/text/format_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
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

using Kind = TextError::Kind;

// What a character is to the format reader.
enum CharClass : uint8_t { kText, kBlank, kBreak, kDelimiter, kHash, kWide, kBad };

// The longest offending text an error holds, in bytes.
constexpr std::size_t kMaxErrorText = 64;

// The bytes of U+2212 MINUS SIGN.
constexpr char kMinusSign[] = "\xE2\x88\x92";

std::array<uint8_t, 256> classTable(char delimiter) {
    std::array<uint8_t, 256> table{};
    table[' '] = kBlank;
    table['\t'] = kBlank;
    for (unsigned char c : {'\n', '\v', '\f', '\r'})
        table[c] = kBreak;
    table['#'] = kHash;
    for (int c = 0x80; c < 0x100; ++c)
        table[c] = kWide;
    if (delimiter != 0) table[static_cast<unsigned char>(delimiter)] = kDelimiter;
    return table;
}

// The text of [first, last) cut to at most kMaxErrorText bytes, never inside a UTF-8 sequence.
std::string clippedText(const char* first, const char* last) {
    std::size_t length = static_cast<std::size_t>(last - first);
    if (length > kMaxErrorText) {
        length = kMaxErrorText;
        while (length > 0 && isContinuation(static_cast<unsigned char>(first[length])))
            --length;
    }
    return std::string(first, length);
}

// Reads [first, last) whole as a number: true and *value when parseLeadingNumber takes every
// byte, a leading U+2212 read as '-'.
bool parseWholeNumber(const char* first, const char* last, double* value) {
    if (first == last) return false;
    if (last - first > 3 && std::memcmp(first, kMinusSign, 3) == 0) {
        std::string ascii = "-";
        ascii.append(first + 3, last);
        const char* numberEnd;
        const double v = parseLeadingNumber(ascii.data(), ascii.data() + ascii.size(), &numberEnd);
        if (numberEnd != ascii.data() + ascii.size()) return false;
        *value = v;
        return true;
    }
    const char* numberEnd;
    const double v = parseLeadingNumber(first, last, &numberEnd);
    if (numberEnd != last) return false;
    *value = v;
    return true;
}

// Builds the grid from whole lines handed over in segments; every segment but the last ends right
// after an ASCII line break (a CR only when no LF follows it), so no line, CR LF pair or UTF-8
// sequence continues into the next one.
class FormatParser {
public:
    FormatParser(const TextFormat& format, std::size_t countLimit, TextError& error)
        : table_(classTable(format.delimiter)),
          delimited_(format.delimiter != 0),
          skipRows_(format.skipRows > 0 ? format.skipRows : 0),
          countLimit_(countLimit),
          error_(error) {}

    // Parses one segment that starts at byte offset `offset` of the text; false on a fault.
    bool feed(const char* p, const char* end, int64_t offset) {
        segment_ = p;
        segmentOffset_ = offset;
        if (offset == 0) p += byteOrderMarkLength(p, static_cast<std::size_t>(end - p));
        end_ = end;
        while (p != end) {
            lineStart_ = p;
            if (line_ <= skipRows_) {
                p = skipLine(p);
            } else {
                p = skipBlanks(p);
                if (p == nullptr) return false;
                if (p == end) break;
                const CharClass c = classAt(p);
                if (c == kBreak) {
                    p = nextLine(p);
                } else if (c == kHash) {
                    p = skipLine(p);
                } else {
                    p = parseRow(p);
                }
            }
            if (p == nullptr) return false;
        }
        return true;
    }

    // Ends the text: false (kind empty) when it held no data row.
    bool finish() {
        if (!grid_.empty()) return true;
        error_ = TextError{};
        error_.kind = Kind::empty;
        error_.message = "no data rows";
        return false;
    }

    Grid take() { return std::move(grid_); }

private:
    // The class of the character at p (< end_), its length in *length when given; kBad for bytes
    // that are not UTF-8.
    CharClass classAt(const char* p, std::size_t* length = nullptr) const {
        const auto c = static_cast<CharClass>(table_[static_cast<unsigned char>(*p)]);
        if (c != kWide) {
            if (length != nullptr) *length = 1;
            return c;
        }
        std::size_t n = 1;
        const ByteClass b = classifySequence(reinterpret_cast<const unsigned char*>(p),
                                             reinterpret_cast<const unsigned char*>(end_), n);
        if (length != nullptr) *length = n;
        switch (b) {
            case kTokenBreak:
                return kBlank;
            case kLineBreak:
                return kBreak;
            case kInvalid:
                return kBad;
            default:
                return kText;
        }
    }

    // Past the line break at p, counting the line.
    const char* nextLine(const char* p) {
        std::size_t n;
        classAt(p, &n);
        if (*p == '\r' && p + 1 != end_ && p[1] == '\n') n = 2;
        ++line_;
        return p + n;
    }

    // Past the blanks from p (nullptr after an invalid byte).
    const char* skipBlanks(const char* p) {
        while (p != end_) {
            std::size_t n;
            const CharClass c = classAt(p, &n);
            if (c == kBad) return badByte(p);
            if (c != kBlank) break;
            p += n;
        }
        return p;
    }

    // Past the end of the line from p, its characters checked.
    const char* skipLine(const char* p) {
        while (p != end_) {
            std::size_t n;
            const CharClass c = classAt(p, &n);
            if (c == kBad) return badByte(p);
            if (c == kBreak) return nextLine(p);
            p += n;
        }
        return p;
    }

    // Parses the data row that starts at p (a character that is not a blank, a break or '#');
    // returns the start of the next line.
    const char* parseRow(const char* p) {
        row_.clear();
        row_.reserve(expected_);
        int64_t field = 0;
        for (;;) {
            // p is at the start of a field, blanks skipped.
            ++field;
            const bool atEnd = p == end_;
            const CharClass c = atEnd ? kBreak : classAt(p);
            if (c == kBad) return badByte(p);
            if (c == kBreak || c == kDelimiter) {
                if (delimited_) return fail(Kind::emptyField, "empty field", p, field, p, p);
                break;  // trailing blanks
            }
            if (expected_ != 0 && static_cast<std::size_t>(field) > expected_)
                return wrongLength(p, countFields());
            p = delimited_ ? parseField(p, field) : parseToken(p, field);
            if (p == nullptr) return nullptr;
            p = skipBlanks(p);
            if (p == nullptr) return nullptr;
            if (p == end_) break;
            const CharClass next = classAt(p);
            if (next == kBreak) break;
            if (delimited_) {
                // The delimiter: parseField stops only there or at a break.
                p = skipBlanks(p + 1);
                if (p == nullptr) return nullptr;
            }
        }
        if (expected_ != 0 && row_.size() != expected_) return wrongLength(p, row_.size());
        if (!endRow(p)) return nullptr;
        return p == end_ ? p : nextLine(p);
    }

    // A blank-separated token at p: its value appended, returns its end.
    const char* parseToken(const char* p, int64_t field) {
        double value;
        const auto [numberEnd, ec] = std::from_chars(p, end_, value, std::chars_format::general);
        if (ec == std::errc() &&
            (numberEnd == end_ || table_[static_cast<unsigned char>(*numberEnd)] == kBlank ||
             table_[static_cast<unsigned char>(*numberEnd)] == kBreak)) [[likely]] {
            row_.push_back(value);
            return numberEnd;
        }
        const char* q = p;
        while (q != end_) {
            std::size_t n;
            const CharClass c = classAt(q, &n);
            if (c == kBad) return badByte(q);
            if (c == kBlank || c == kBreak) break;
            q += n;
        }
        if (!parseWholeNumber(p, q, &value))
            return fail(Kind::notANumber, "not a number", p, field, p, q);
        row_.push_back(value);
        return q;
    }

    // A delimited field at p: its value appended, returns the delimiter or break that ends it (or
    // the text's end), blanks after the value skipped.
    const char* parseField(const char* p, int64_t field) {
        double value;
        const auto [numberEnd, ec] = std::from_chars(p, end_, value, std::chars_format::general);
        if (ec == std::errc()) [[likely]] {
            const char* q = numberEnd;
            while (q != end_ && table_[static_cast<unsigned char>(*q)] == kBlank)
                ++q;
            if (q == end_ || table_[static_cast<unsigned char>(*q)] == kDelimiter ||
                table_[static_cast<unsigned char>(*q)] == kBreak) {
                row_.push_back(value);
                return q;
            }
        }
        // The field runs to the delimiter or break; blanks at its end are not part of it.
        const char* q = p;
        const char* contentEnd = p;
        while (q != end_) {
            std::size_t n;
            const CharClass c = classAt(q, &n);
            if (c == kBad) return badByte(q);
            if (c == kDelimiter || c == kBreak) break;
            q += n;
            if (c != kBlank) contentEnd = q;
        }
        if (!parseWholeNumber(p, contentEnd, &value))
            return fail(Kind::notANumber, "not a number", p, field, p, contentEnd);
        row_.push_back(value);
        return q;
    }

    // The number of fields of the current line, counted from its start.
    std::size_t countFields() const {
        std::size_t count = 0;
        bool inToken = false;
        for (const char* q = lineStart_; q != end_;) {
            std::size_t n;
            CharClass c = classAt(q, &n);
            if (c == kBad) c = kText;
            if (c == kBreak) break;
            if (delimited_) {
                if (c == kDelimiter) ++count;
            } else if (c == kBlank) {
                inToken = false;
            } else if (!inToken) {
                inToken = true;
                ++count;
            }
            q += n;
        }
        return delimited_ ? count + 1 : count;
    }

    // The fault of a row of `found` values that is not the first row's length, at p.
    const char* wrongLength(const char* p, std::size_t found) {
        const auto expected = static_cast<int64_t>(expected_);
        const auto count = static_cast<int64_t>(found);
        const bool longer = count > expected;
        const char* textEnd = p;
        if (longer) {
            // Name the first value too many.
            while (textEnd != end_) {
                std::size_t n;
                const CharClass c = classAt(textEnd, &n);
                if (c == kBreak || c == kDelimiter || c == kBad || (!delimited_ && c == kBlank))
                    break;
                textEnd += n;
            }
        }
        const std::string message = std::to_string(count) + (count == 1 ? " value" : " values") +
                                    " where the first row has " + std::to_string(expected);
        fail(Kind::rowLength, message.c_str(), p, longer ? expected + 1 : 0, p, textEnd);
        error_.expected = expected;
        error_.found = count;
        return nullptr;
    }

    // Moves the finished row into the grid; false (kind tooLarge) past the count limit.
    bool endRow(const char* p) {
        if (grid_.size() >= countLimit_) {
            fail(Kind::tooLarge, "too many rows", p, 0, p, p);
            return false;
        }
        if (grid_.empty()) {
            if (row_.size() > countLimit_) {
                fail(Kind::tooLarge, "too many values in a row", lineStart_, 0, p, p);
                return false;
            }
            expected_ = row_.size();
        }
        grid_.push_back(std::move(row_));
        row_ = Row();
        return true;
    }

    const char* badByte(const char* p) {
        fail(Kind::notUtf8, "not valid UTF-8", p, 0, p, p);
        error_.text = escapedBytes(p, p + brokenSequenceLength(p, end_));
        return nullptr;
    }

    // Fills the error for a fault at `at` on the current line; returns nullptr.
    const char* fail(Kind kind, const char* message, const char* at, int64_t field,
                     const char* textFirst, const char* textLast) {
        error_ = TextError{};
        error_.kind = kind;
        error_.message = message;
        error_.line = line_;
        error_.column = characterCount(lineStart_, at) + 1;
        error_.offset = segmentOffset_ + (at - segment_);
        error_.field = field;
        error_.text = clippedText(textFirst, textLast);
        return nullptr;
    }

    const std::array<uint8_t, 256> table_;
    const bool delimited_;
    const int64_t skipRows_;
    const std::size_t countLimit_;
    TextError& error_;

    const char* segment_ = nullptr;
    const char* end_ = nullptr;
    const char* lineStart_ = nullptr;
    int64_t segmentOffset_ = 0;
    int64_t line_ = 1;
    std::size_t expected_ = 0;  // the first data row's count, 0 before it
    Grid grid_;
    Row row_;
};

bool badFormat(const TextFormat& format, TextError& error) {
    if (isSupportedDelimiter(format.delimiter)) return false;
    fillError(&error, Kind::badFormat, "the delimiter is not ',', ';', tab or none");
    return true;
}

}  // namespace

bool isSupportedDelimiter(char delimiter) noexcept {
    return delimiter == 0 || delimiter == ',' || delimiter == ';' || delimiter == '\t';
}

std::optional<Grid> readFormattedText(std::string_view text, const TextFormat& format,
                                      TextError& error, std::size_t countLimit) {
    error = TextError{};
    if (badFormat(format, error)) return std::nullopt;
    FormatParser parser(format, countLimit, error);
    if (!parser.feed(text.data(), text.data() + text.size(), 0) || !parser.finish())
        return std::nullopt;
    return parser.take();
}

std::optional<Grid> readFormattedFile(const std::string& path, const TextFormat& format,
                                      TextError& error, std::size_t countLimit) {
    error = TextError{};
    if (badFormat(format, error)) return std::nullopt;
    const int fd = openTextFile(path, &error);
    if (fd < 0) return std::nullopt;
    const FileCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        fillError(&error, Kind::cannotOpen, systemMessage(EISDIR));
        return std::nullopt;
    }

    // Blocks are parsed up to their last ASCII line break; the unparsed tail moves to the front.
    // The buffer grows only for a line that fills it.
    std::size_t capacity = kReadBlockSize;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(capacity)));
    if (!buffer) throw std::bad_alloc();
    std::size_t size = 0;      // bytes in the buffer
    std::size_t searched = 0;  // bytes before this hold no line break to cut after
    int64_t offset = 0;        // the file offset of the buffer's first byte
    FormatParser parser(format, countLimit, error);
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
            fillError(&error, Kind::cannotRead, systemMessage(errno));
            return std::nullopt;
        }
        if (n == 0) {
            if (!parser.feed(data, data + size, offset) || !parser.finish()) return std::nullopt;
            return parser.take();
        }
        size += static_cast<std::size_t>(n);
        // A CR may begin a CR LF pair, so the text is cut after one only when the byte after it
        // has arrived too; LF, VT and FF always end a line. No multi-byte sequence holds them.
        const auto cutsAfter = [&](std::size_t i) {
            const char c = data[i];
            return c == '\n' || c == '\v' || c == '\f' || (c == '\r' && i + 1 < size);
        };
        std::size_t cut = size;
        while (cut > searched && !cutsAfter(cut - 1))
            --cut;
        if (cut == searched) {
            searched = data[size - 1] == '\r' ? size - 1 : size;
            continue;
        }
        if (!parser.feed(data, data + cut, offset)) return std::nullopt;
        std::memmove(data, data + cut, size - cut);
        offset += static_cast<int64_t>(cut);
        size -= cut;
        searched = size > 0 && data[size - 1] == '\r' ? size - 1 : size;
    }
}

}  // namespace velkar::text
