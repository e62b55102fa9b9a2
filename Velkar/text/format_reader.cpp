// The format reader: one pass over the bytes as they arrive, resumable at the start of any field,
// std::from_chars for the values that are plain numbers and parseLeadingNumber for the rest. Large
// texts are cut at line feeds and parsed on several threads, then joined in order.
#include "Velkar/text/format_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

#include "Velkar/detail/threads.h"
#include "Velkar/text/number.h"
#include "Velkar/text/utf8.h"

namespace velkar::text {
namespace {

using Kind = TextError::Kind;

// What a character is to the format reader. kValue: a character a value may hold (ASCII letters
// and digits, + - . ( ) _ / and the thousands separator); kMinus: U+2212, a value's first
// character only; kOther: any other character. kEnd and kMore stand for the end of the text and
// for bytes that have not arrived.
enum CharClass : uint8_t {
    kValue,
    kOther,
    kBlank,
    kBreak,
    kDelimiter,
    kQuote,
    kWide,
    kMinus,
    kBad,
    kEnd,
    kMore
};

struct Char {
    CharClass kind;
    uint8_t length;  // bytes, 2 for CR LF
};

// The bytes of U+2212 MINUS SIGN.
constexpr char kMinusSign[] = "\xE2\x88\x92";

std::array<uint8_t, 256> classTable(const TextFormat& format) {
    std::array<uint8_t, 256> table{};
    table.fill(kOther);
    for (int c = '0'; c <= '9'; ++c)
        table[static_cast<std::size_t>(c)] = kValue;
    for (int c = 'a'; c <= 'z'; ++c) {
        table[static_cast<std::size_t>(c)] = kValue;
        table[static_cast<std::size_t>(c - 'a' + 'A')] = kValue;
    }
    for (unsigned char c : {'+', '-', '.', '(', ')', '_', '/'})
        table[c] = kValue;
    if (format.thousands != 0) table[static_cast<unsigned char>(format.thousands)] = kValue;
    table[' '] = kBlank;
    table['\t'] = kBlank;
    for (unsigned char c : {'\n', '\v', '\f', '\r'})
        table[c] = kBreak;
    for (int c = 0x80; c < 0x100; ++c)
        table[static_cast<std::size_t>(c)] = kWide;
    if (format.quote != 0) table[static_cast<unsigned char>(format.quote)] = kQuote;
    if (format.delimiter != 0) table[static_cast<unsigned char>(format.delimiter)] = kDelimiter;
    return table;
}

// The bytes a UTF-8 sequence with lead byte c has, 1 for a byte that leads none.
std::size_t sequenceLength(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 1;
}

// The first `limit` bytes of [first, last) at most, never cut inside a UTF-8 sequence.
std::size_t clippedLength(const char* first, const char* last, std::size_t limit) {
    std::size_t length = static_cast<std::size_t>(last - first);
    if (length > limit) {
        length = limit;
        while (length > 0 && isContinuation(static_cast<unsigned char>(first[length])))
            --length;
    }
    return length;
}

// Whether the character that ends [first, last) at `last` is a blank of the format.
std::size_t trailingBlankLength(const char* first, const char* last, bool tabIsBlank) {
    if (first == last) return 0;
    const char c = last[-1];
    if (c == ' ' || (c == '\t' && tabIsBlank)) return 1;
    if (!isContinuation(static_cast<unsigned char>(c))) return 0;
    const char* start = last - 1;
    while (start > first && last - start < 4 && isContinuation(static_cast<unsigned char>(*start)))
        --start;
    std::size_t length = 0;
    if (classifySequence(reinterpret_cast<const unsigned char*>(start),
                         reinterpret_cast<const unsigned char*>(last), length) == kTokenBreak &&
        start + length == last)
        return length;
    return 0;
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

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// [first, last) with its thousands separators taken out, when they group the integer part
// strictly (one to three digits, then groups of three); false when a separator stands elsewhere.
bool withoutThousands(const char* first, const char* last, char separator, std::string& out) {
    const char* p = first;
    if (last - p >= 3 && std::memcmp(p, kMinusSign, 3) == 0)
        p += 3;
    else if (p != last && (*p == '+' || *p == '-'))
        ++p;
    out.assign(first, p);
    const char* digits = p;
    while (p != last && isDigit(*p))
        ++p;
    std::size_t group = static_cast<std::size_t>(p - digits);
    if (group == 0 || group > 3) return false;
    out.append(digits, p);
    while (p != last && *p == separator) {
        const char* start = ++p;
        while (p != last && isDigit(*p))
            ++p;
        if (p - start != 3) return false;
        out.append(start, p);
    }
    if (std::find(p, last, separator) != last) return false;
    out.append(p, last);
    return true;
}

// Whether [first, last) is one of the texts a missing value is written as.
bool isMissingText(const char* first, const char* last) {
    const std::string_view text(first, static_cast<std::size_t>(last - first));
    return text.empty() || text == "NA" || text == "N/A" || text == "NaN" || text == "nan";
}

// How far a parser got with the bytes it was given.
enum class Step { done, fault, more };

// What one parser found: its rows, and for its first data row the field count and whether a
// delimiter ended it.
struct Parsed {
    Grid grid;
    std::size_t firstCount = 0;
    bool firstTrailing = false;
};

// Builds the grid from text handed over in segments of any length. Each call of feed parses as
// far as the segment allows and returns where the next segment must start: the start of a field
// (or line) that needs bytes yet to come. A row's state, the line's place and the first bytes of
// the line are kept between calls, so a line of any length is parsed as it arrives, and only the
// field at a segment's end is carried to the next.
class FormatParser {
public:
    FormatParser(const TextFormat& format, std::size_t countLimit, TextError& error,
                 int64_t firstLine = 1)
        : table_(classTable(format)),
          delimited_(format.delimiter != 0),
          tabIsBlank_(format.delimiter != '\t'),
          quoting_(format.quote != 0),
          quote_(format.quote),
          thousands_(format.thousands),
          thousandsIsDelimiter_(format.thousands != 0 && format.thousands == format.delimiter),
          missing_(format.missing),
          skipRows_(format.skipRows > 0 ? format.skipRows : 0),
          countLimit_(countLimit),
          error_(error),
          line_(firstLine) {
        if (!format.columns.empty()) {
            // For field f, the places of the row it fills: places_[placeStart_[f]] up to
            // places_[placeStart_[f + 1]].
            std::size_t fields = 0;
            for (const int32_t c : format.columns)
                fields = std::max(fields, static_cast<std::size_t>(c) + 1);
            placeStart_.assign(fields + 1, 0);
            for (const int32_t c : format.columns)
                ++placeStart_[static_cast<std::size_t>(c) + 1];
            for (std::size_t f = 0; f < fields; ++f)
                placeStart_[f + 1] += placeStart_[f];
            places_.resize(format.columns.size());
            std::vector<std::size_t> next(placeStart_.begin(), placeStart_.end() - 1);
            for (std::size_t i = 0; i < format.columns.size(); ++i)
                places_[next[static_cast<std::size_t>(format.columns[i])]++] = i;
            selected_ = format.columns.size();
            needed_ = fields;
        }
    }

    // Parses [p, end), which starts at byte `offset` of the text; final when the text ends at
    // end. Returns where the next segment must begin (end itself when all was used), or nullptr
    // on a fault.
    const char* feed(const char* p, const char* end, int64_t offset, bool final) {
        segment_ = p;
        segmentOffset_ = offset;
        end_ = end;
        final_ = final;
        lineInSegment_ = p;
        if (!started_) {
            if (offset == 0) {
                if (end - p < 4 && !final) return p;
                if (!checkEncoding(p)) return nullptr;
                p += byteOrderMarkLength(p, static_cast<std::size_t>(end - p));
            }
            started_ = true;
            lineInSegment_ = p;
            lineOffset_ = offset + (p - segment_);
        }
        for (;;) {
            const Step step = where_ == Where::row ? parseRow(p) : skipOrStart(p);
            if (step == Step::fault) return nullptr;
            if (step == Step::more) return pause(p);
            if (p == end_) return p;
        }
    }

    // Ends the text: false (kind empty) when it held no data row.
    bool finish() {
        if (!grid_.empty()) return true;
        error_ = TextError{};
        error_.kind = Kind::empty;
        error_.message = "no data rows";
        return false;
    }

    // Whether the fault's line text still waits for bytes that have not arrived.
    bool wantsContext() const { return contextOpen_; }

    // Gives the fault's line text more of the text after the segment it was found in.
    void extendContext(const char* p, const char* end, bool final) {
        if (!contextOpen_) return;
        context_.append(p, std::min<std::size_t>(static_cast<std::size_t>(end - p),
                                                 kContextBytes - context_.size()));
        closeContext(final);
    }

    Parsed take() {
        Parsed parsed;
        parsed.grid = std::move(grid_);
        parsed.firstCount = expected_;
        parsed.firstTrailing = trailing_;
        return parsed;
    }

private:
    enum class Where { lineStart, skipping, row };

    // The bytes of a line kept for the error's lineText: enough to find its end past 256.
    static constexpr std::size_t kLineTextBytes = 256;
    static constexpr std::size_t kContextBytes = kLineTextBytes + 4;
    // The longest offending text an error holds, in bytes, and what it takes to know it.
    static constexpr std::size_t kMaxErrorText = 64;
    static constexpr std::size_t kErrorTextLookahead = kMaxErrorText + 4;

    Char next(const char* p) const {
        if (p == end_) return {final_ ? kEnd : kMore, 0};
        const auto c = static_cast<CharClass>(table_[static_cast<unsigned char>(*p)]);
        if (c == kBreak) {
            if (*p != '\r') return {kBreak, 1};
            if (p + 1 == end_) return {final_ ? kBreak : kMore, 1};
            return {kBreak, static_cast<uint8_t>(p[1] == '\n' ? 2 : 1)};
        }
        if (c != kWide) return {c, 1};
        const std::size_t needed = sequenceLength(static_cast<unsigned char>(*p));
        if (static_cast<std::size_t>(end_ - p) < needed && !final_) return {kMore, 0};
        std::size_t length = 1;
        const ByteClass b = classifySequence(reinterpret_cast<const unsigned char*>(p),
                                             reinterpret_cast<const unsigned char*>(end_), length);
        const auto n = static_cast<uint8_t>(length);
        switch (b) {
            case kTokenBreak:
                return {kBlank, n};
            case kLineBreak:
                return {kBreak, n};
            case kInvalid:
                return {kBad, 1};
            default:
                return {n == 3 && std::memcmp(p, kMinusSign, 3) == 0 ? kMinus : kOther, n};
        }
    }

    bool checkEncoding(const char* p) {
        const std::string_view head(p,
                                    std::min<std::size_t>(4, static_cast<std::size_t>(end_ - p)));
        const char* name = nullptr;
        std::size_t mark = 0;
        if (head.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4)) {
            name = "UTF-32 (little-endian) text, not UTF-8", mark = 4;
        } else if (head.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) {
            name = "UTF-32 (big-endian) text, not UTF-8", mark = 4;
        } else if (head.substr(0, 2) == "\xFF\xFE") {
            name = "UTF-16 (little-endian) text, not UTF-8", mark = 2;
        } else if (head.substr(0, 2) == "\xFE\xFF") {
            name = "UTF-16 (big-endian) text, not UTF-8", mark = 2;
        }
        if (name == nullptr) return true;
        error_ = TextError{};
        error_.kind = Kind::otherEncoding;
        error_.message = name;
        error_.line = 1;
        error_.column = 1;
        error_.text = escapedBytes(p, p + mark);
        return false;
    }

    // The segment ends before a field or line could be finished: the line's characters up to p
    // are counted, its first bytes kept, and p is where the next segment starts.
    const char* pause(const char* p) {
        lineCharacters_ += characterCount(lineInSegment_, p);
        if (lineHead_.size() < kContextBytes)
            lineHead_.append(lineInSegment_,
                             std::min<std::size_t>(static_cast<std::size_t>(p - lineInSegment_),
                                                   kContextBytes - lineHead_.size()));
        return p;
    }

    // Past the line break at p (of `length` bytes), counting the line.
    void nextLine(const char*& p, std::size_t length) {
        p += length;
        ++line_;
        lineInSegment_ = p;
        lineOffset_ = segmentOffset_ + (p - segment_);
        lineCharacters_ = 0;
        lineHead_.clear();
        where_ = Where::lineStart;
    }

    // At a line's start (blanks maybe skipped) or in a line skipped whole.
    Step skipOrStart(const char*& p) {
        if (where_ == Where::lineStart) {
            if (line_ <= skipRows_) {
                where_ = Where::skipping;
            } else {
                for (;;) {
                    const Char c = next(p);
                    if (c.kind == kMore) return Step::more;
                    if (c.kind == kEnd) return Step::done;
                    if (c.kind == kBad) return badByte(p);
                    if (c.kind == kBreak) {
                        nextLine(p, c.length);
                        return Step::done;
                    }
                    if (c.kind != kBlank) break;
                    p += c.length;
                }
                if (*p == '#') {
                    where_ = Where::skipping;
                } else {
                    startRow();
                    return Step::done;
                }
            }
        }
        // Skipping: every character is still checked.
        for (;;) {
            while (p != end_ && table_[static_cast<unsigned char>(*p)] != kBreak &&
                   table_[static_cast<unsigned char>(*p)] != kWide)
                ++p;
            const Char c = next(p);
            if (c.kind == kMore) return Step::more;
            if (c.kind == kEnd) return Step::done;
            if (c.kind == kBad) return badByte(p);
            if (c.kind == kBreak) {
                nextLine(p, c.length);
                return Step::done;
            }
            p += c.length;
        }
    }

    void startRow() {
        where_ = Where::row;
        fields_ = 0;
        trailingHere_ = false;
        row_ = Row();
        if (selected_ != 0)
            row_.assign(selected_, 0.0);
        else if (haveFirst_)
            row_.reserve(expected_);
    }

    // Puts the value of field f (from 1) where the row keeps it.
    void place(int64_t f, double value) {
        if (selected_ == 0) {
            row_.push_back(value);
            return;
        }
        const auto index = static_cast<std::size_t>(f - 1);
        if (index >= needed_) return;
        for (std::size_t i = placeStart_[index]; i < placeStart_[index + 1]; ++i)
            row_[places_[i]] = value;
    }

    bool keeps(int64_t f) const {
        if (selected_ == 0) return true;
        const auto index = static_cast<std::size_t>(f - 1);
        return index < needed_ && placeStart_[index] != placeStart_[index + 1];
    }

    // The fields of a data row from p, which is at the start of a field (blanks may precede it).
    Step parseRow(const char*& p) {
        for (;;) {
            while (p != end_ && *p == ' ')
                ++p;
            Char c = next(p);
            while (c.kind == kBlank) {
                p += c.length;
                c = next(p);
            }
            if (c.kind == kMore) return Step::more;
            if (c.kind == kBad) return badByte(p);
            const int64_t f = fields_ + 1;
            if (c.kind == kBreak || c.kind == kEnd) {
                if (!delimited_ || fields_ == 0) return endRow(p, c);
                // An empty last field, after a delimiter.
                if (missing_) {
                    if (haveFirst_ && static_cast<std::size_t>(f) > expected_)
                        return tooMany(p, f, true);
                    place(f, *missing_);
                    fields_ = f;
                    return endRow(p, c);
                }
                if (!haveFirst_) {
                    trailing_ = true;
                } else if (!trailing_) {
                    return fail(Kind::trailingDelimiter,
                                "a delimiter ends this line but not the first data row", p, f,
                                std::string());
                }
                trailingHere_ = true;
                return endRow(p, c);
            }
            if (c.kind == kDelimiter) {
                if (!missing_) return fail(Kind::emptyField, "empty field", p, f, std::string());
                if (haveFirst_ && static_cast<std::size_t>(f) > expected_)
                    return tooMany(p, f, true);
                place(f, *missing_);
                fields_ = f;
                ++p;
                continue;
            }
            if (haveFirst_ && static_cast<std::size_t>(f) > expected_) return tooMany(p, f, false);
            const char* q = p;
            const Step step = field(q, f);
            if (step != Step::done) return step;
            fields_ = f;
            p = q;
            // q is at the delimiter, a blank (without a delimiter), a break or the end.
            if (delimited_) {
                const Char after = next(p);
                if (after.kind != kDelimiter) return endRow(p, after);
                ++p;
            }
        }
    }

    // The row ends at the break (or end) c at p.
    Step endRow(const char*& p, Char c) {
        if (!haveFirst_) {
            if (static_cast<std::size_t>(fields_) > countLimit_) {
                error_ = TextError{};
                fillFault(Kind::tooLarge, "too many values in a row", lineOffset_, 1, 0, {});
                return Step::fault;
            }
            if (static_cast<std::size_t>(fields_) < needed_) {
                const std::string message =
                    std::to_string(fields_) + (fields_ == 1 ? " value" : " values") +
                    " where the columns asked for need " + std::to_string(needed_);
                fail(Kind::rowLength, message.c_str(), p, 0, std::string());
                error_.expected = static_cast<int64_t>(needed_);
                error_.found = fields_;
                return Step::fault;
            }
            expected_ = static_cast<std::size_t>(fields_);
        } else {
            if (static_cast<std::size_t>(fields_) != expected_) {
                const std::string message = std::to_string(fields_) +
                                            (fields_ == 1 ? " value" : " values") +
                                            " where the first row has " + std::to_string(expected_);
                fail(Kind::rowLength, message.c_str(), p, 0, std::string());
                error_.expected = static_cast<int64_t>(expected_);
                error_.found = fields_;
                return Step::fault;
            }
            if (trailing_ && !trailingHere_)
                return fail(Kind::trailingDelimiter,
                            "no delimiter ends this line, as one ends the first data row", p, 0,
                            std::string());
        }
        if (grid_.size() >= countLimit_)
            return fail(Kind::tooLarge, "too many rows", p, 0, std::string());
        haveFirst_ = true;
        grid_.push_back(std::move(row_));
        row_ = Row();
        if (c.kind == kBreak)
            nextLine(p, c.length);
        else
            where_ = Where::lineStart;
        return Step::done;
    }

    // Field f at p is one too many for the first row's count.
    Step tooMany(const char* p, int64_t f, bool empty) {
        std::string text;
        if (!empty && !fieldText(p, text)) return Step::more;
        const std::string message = "more values than the first row's " + std::to_string(expected_);
        fail(Kind::rowLength, message.c_str(), p, f, std::move(text));
        error_.expected = static_cast<int64_t>(expected_);
        error_.found = 0;
        return Step::fault;
    }

    // Parses field f at p (not a blank, a break or a delimiter) and sets p to the character that
    // ends it: the delimiter, a break or the end (blanks after it skipped), or the blank after it
    // without a delimiter.
    Step field(const char*& p, int64_t f) {
        const bool keep = keeps(f);
        if (quoting_ && *p == quote_) return quotedField(p, f, keep);
        // Most values are a number that from_chars takes whole, then a stop.
        if (keep && !(missing_ && (*p == 'n' || *p == 'N'))) {
            double value;
            const auto [numberEnd, ec] =
                std::from_chars(p, end_, value, std::chars_format::general);
            if (ec == std::errc()) [[likely]] {
                const char* q = numberEnd;
                if (delimited_)
                    while (q != end_ && *q == ' ')
                        ++q;
                if (q != end_) {
                    const auto k = table_[static_cast<unsigned char>(*q)];
                    if (k == kDelimiter || (k == kBreak && *q != '\r') ||
                        (k == kBlank && !delimited_)) [[likely]] {
                        place(f, value);
                        p = q;
                        return Step::done;
                    }
                }
            }
        }
        const char* s = p;
        const char* contentEnd = p;
        bool blankSeen = false, other = false;
        for (;;) {
            const Char c = next(s);
            if (c.kind == kMore) return Step::more;
            if (c.kind == kEnd || c.kind == kBreak || c.kind == kDelimiter) break;
            if (c.kind == kBlank && !delimited_) break;
            if (static_cast<std::size_t>(s - p) >= kMaxFieldBytes) return tooLong(p, f);
            if (c.kind == kBad) return badByte(s);
            if (c.kind == kBlank) {
                blankSeen = true;
            } else {
                if (blankSeen || (c.kind == kMinus && s != p) ||
                    (c.kind != kValue && c.kind != kMinus))
                    other = true;
                contentEnd = s + c.length;
            }
            s += c.length;
            if (keep && other) return notANumber(p, f);
        }
        if (keep) {
            double value;
            if (!parseValue(p, contentEnd, value)) return notANumber(p, f);
            place(f, value);
        }
        p = s;
        return Step::done;
    }

    // A quoted field at p (its opening quote).
    Step quotedField(const char*& p, int64_t f, bool keep) {
        const char* s = p + 1;
        const char* contentBegin = nullptr;  // the first non-blank inside, when there is one
        const char* contentEnd = nullptr;
        bool blankSeen = false, other = false;
        for (;;) {
            const Char c = next(s);
            if (c.kind == kMore) return Step::more;
            if (c.kind == kEnd || c.kind == kBreak) return badQuote(p, f, "a quote not closed");
            if (static_cast<std::size_t>(s - p) >= kMaxFieldBytes) return tooLong(p, f);
            if (c.kind == kBad) return badByte(s);
            if (c.kind == kQuote) {
                const Char after = next(s + 1);
                if (after.kind == kMore) return Step::more;
                if (after.kind != kQuote) break;  // the closing quote
                other = true;                     // "" stands for a quote, which no value holds
                s += 2;
            } else if (c.kind == kBlank) {
                blankSeen = contentBegin != nullptr;
                s += c.length;
            } else {
                const bool valueCharacter = c.kind == kValue ||
                                            (c.kind == kDelimiter && thousandsIsDelimiter_) ||
                                            (c.kind == kMinus && contentBegin == nullptr);
                if (blankSeen || !valueCharacter) other = true;
                if (contentBegin == nullptr) contentBegin = s;
                s += c.length;
                contentEnd = s;
            }
            if (keep && other) return notANumber(p, f);
        }
        // s is at the closing quote: only blanks may follow before the field ends.
        const char* t = s + 1;
        for (;;) {
            const Char c = next(t);
            if (c.kind == kMore) return Step::more;
            if (c.kind == kEnd || c.kind == kBreak || c.kind == kDelimiter) break;
            if (static_cast<std::size_t>(t - p) >= kMaxFieldBytes) return tooLong(p, f);
            if (c.kind == kBad) return badByte(t);
            if (c.kind != kBlank) return badQuote(p, f, "text after a closing quote");
            t += c.length;
        }
        if (keep) {
            double value;
            if (contentBegin == nullptr && !missing_) {
                std::string text;
                if (!fieldText(p, text)) return Step::more;
                return fail(Kind::emptyField, "empty field", p, f, std::move(text));
            }
            if (contentBegin == nullptr) contentBegin = contentEnd = s;
            if (!parseValue(contentBegin, contentEnd, value)) return notANumber(p, f);
            place(f, value);
        }
        p = t;
        return Step::done;
    }

    // The value of a field's content [first, last): a number (thousands separators read as the
    // format says) or, with missing, one of the texts of a missing value.
    bool parseValue(const char* first, const char* last, double& value) const {
        if (missing_ && isMissingText(first, last)) {
            value = *missing_;
            return true;
        }
        if (thousands_ != 0 && std::find(first, last, thousands_) != last) {
            std::string plain;
            if (!withoutThousands(first, last, thousands_, plain)) return false;
            return parseWholeNumber(plain.data(), plain.data() + plain.size(), &value);
        }
        return parseWholeNumber(first, last, &value);
    }

    // The text of the field at p as an error shows it: its bytes up to where it ends (for a
    // quoted field, its closing quote included), at most 64 and whole characters, blanks at the
    // end taken off. False when that needs bytes that have not arrived.
    bool fieldText(const char* p, std::string& text) const {
        const char* s = p;
        if (quoting_ && *p == quote_) {
            ++s;
            for (;;) {
                if (static_cast<std::size_t>(s - p) >= kErrorTextLookahead) break;
                const Char c = next(s);
                if (c.kind == kMore) return false;
                if (c.kind == kEnd || c.kind == kBreak || c.kind == kBad) break;
                if (c.kind == kQuote) {
                    const Char after = next(s + 1);
                    if (after.kind == kMore) return false;
                    if (after.kind != kQuote) {
                        ++s;
                        break;
                    }
                    s += 2;
                    continue;
                }
                s += c.length;
            }
        } else {
            for (;;) {
                if (static_cast<std::size_t>(s - p) >= kErrorTextLookahead) break;
                const Char c = next(s);
                if (c.kind == kMore) return false;
                if (c.kind == kEnd || c.kind == kBreak || c.kind == kBad || c.kind == kDelimiter ||
                    (c.kind == kBlank && !delimited_))
                    break;
                s += c.length;
            }
        }
        const char* last = p + clippedLength(p, s, kMaxErrorText);
        while (const std::size_t n = trailingBlankLength(p, last, tabIsBlank_))
            last -= n;
        text.assign(p, last);
        return true;
    }

    Step notANumber(const char* p, int64_t f) {
        std::string text;
        if (!fieldText(p, text)) return Step::more;
        return fail(Kind::notANumber, "not a number", p, f, std::move(text));
    }

    Step badQuote(const char* p, int64_t f, const char* message) {
        std::string text;
        if (!fieldText(p, text)) return Step::more;
        return fail(Kind::badQuote, message, p, f, std::move(text));
    }

    Step tooLong(const char* p, int64_t f) {
        std::string text;
        if (!fieldText(p, text)) return Step::more;
        return fail(Kind::tooLarge, "a field longer than 1 MiB", p, f, std::move(text));
    }

    Step badByte(const char* p) {
        const std::size_t available = static_cast<std::size_t>(end_ - p);
        if (available < 4 && !final_) return Step::more;  // the broken bytes shown whole
        fail(Kind::notUtf8, "not valid UTF-8", p, 0,
             escapedBytes(p, p + brokenSequenceLength(p, end_)));
        return Step::fault;
    }

    // Fills the error for a fault at `at` on the current line.
    Step fail(Kind kind, const char* message, const char* at, int64_t field, std::string text) {
        fillFault(kind, message, segmentOffset_ + (at - segment_),
                  lineCharacters_ + characterCount(lineInSegment_, at) + 1, field, std::move(text));
        return Step::fault;
    }

    void fillFault(Kind kind, const char* message, int64_t offset, int64_t column, int64_t field,
                   std::string text) {
        error_ = TextError{};
        error_.kind = kind;
        error_.message = message;
        error_.line = line_;
        error_.column = column;
        error_.offset = offset;
        error_.field = field;
        error_.text = std::move(text);
        error_.dataRows = static_cast<int64_t>(grid_.size());
        context_ = lineHead_;
        if (context_.size() < kContextBytes)
            context_.append(lineInSegment_,
                            std::min<std::size_t>(static_cast<std::size_t>(end_ - lineInSegment_),
                                                  kContextBytes - context_.size()));
        contextOpen_ = true;
        closeContext(final_);
    }

    // Ends the fault's line text at its line break, once that or enough bytes have come.
    void closeContext(bool final) {
        const char* first = context_.data();
        const char* last = first + context_.size();
        const char* p = first;
        bool broken = false;
        while (p != last) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
                broken = true;
                break;
            }
            if (c == 0xC2 && last - p >= 2 && static_cast<unsigned char>(p[1]) == 0x85) {
                broken = true;
                break;
            }
            if (c == 0xE2 && last - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
                (static_cast<unsigned char>(p[2]) == 0xA8 ||
                 static_cast<unsigned char>(p[2]) == 0xA9)) {
                broken = true;
                break;
            }
            ++p;
        }
        if (!broken && !final && context_.size() < kContextBytes) return;
        contextOpen_ = false;
        error_.lineText.assign(first, clippedLength(first, p, kLineTextBytes));
    }

    const std::array<uint8_t, 256> table_;
    const bool delimited_;
    const bool tabIsBlank_;
    const bool quoting_;
    const char quote_;
    const char thousands_;
    const bool thousandsIsDelimiter_;
    const std::optional<double> missing_;
    const int64_t skipRows_;
    const std::size_t countLimit_;
    TextError& error_;
    // The columns kept: for field f, the places of the row it fills.
    std::vector<std::size_t> placeStart_;
    std::vector<std::size_t> places_;
    std::size_t selected_ = 0;  // the row's length when columns are chosen, else 0
    std::size_t needed_ = 0;    // the fields a row needs for them

    // The segment at hand.
    const char* segment_ = nullptr;
    const char* end_ = nullptr;
    int64_t segmentOffset_ = 0;
    bool final_ = false;
    bool started_ = false;

    // The line at hand: its number, where it starts, what earlier segments held of it.
    int64_t line_;
    int64_t lineOffset_ = 0;
    const char* lineInSegment_ = nullptr;  // its start, or the segment's when it began before
    int64_t lineCharacters_ = 0;
    std::string lineHead_;
    Where where_ = Where::lineStart;

    // The row at hand.
    Row row_;
    int64_t fields_ = 0;
    bool trailingHere_ = false;

    bool haveFirst_ = false;
    std::size_t expected_ = 0;  // the first data row's field count
    bool trailing_ = false;     // whether a delimiter ends the first data row
    Grid grid_;

    std::string context_;
    bool contextOpen_ = false;
};

const char* formatFault(const TextFormat& format) {
    if (!isSupportedDelimiter(format.delimiter))
        return "the delimiter is not ',', ';', tab or none";
    if (format.quote != 0 && format.quote != '"') return "the quote is not '\"' or none";
    if (format.quote != 0 && format.delimiter == 0) return "a quote needs a delimiter";
    if (format.thousands != 0 && format.thousands != ',' && format.thousands != '_' &&
        format.thousands != '\'')
        return "the thousands separator is not ',', '_', an apostrophe or none";
    for (const int32_t c : format.columns)
        if (c < 0) return "a column index is negative";
    return nullptr;
}

bool badFormat(const TextFormat& format, TextError& error) {
    const char* fault = formatFault(format);
    if (fault == nullptr) return false;
    fillError(&error, Kind::badFormat, fault);
    return true;
}

// The line breaks of [p, end), CR LF counted once. The text may not be valid UTF-8; it is then
// parsed again in one pass, so any count will do.
int64_t countLines(const char* p, const char* end) {
    int64_t count = 0;
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c > '\r' && c != 0xC2 && c != 0xE2) continue;
        if (c == '\n' || c == '\v' || c == '\f') {
            ++count;
        } else if (c == '\r') {
            if (p + 1 == end || p[1] != '\n') ++count;
        } else if (c == 0xC2) {
            count += end - p >= 2 && static_cast<unsigned char>(p[1]) == 0x85;
        } else if (c == 0xE2) {
            count += end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
                     (static_cast<unsigned char>(p[2]) == 0xA8 ||
                      static_cast<unsigned char>(p[2]) == 0xA9);
        }
    }
    return count;
}

std::optional<Grid> readInOnePass(std::string_view text, const TextFormat& format, TextError& error,
                                  std::size_t countLimit) {
    FormatParser parser(format, countLimit, error);
    if (parser.feed(text.data(), text.data() + text.size(), 0, true) == nullptr || !parser.finish())
        return std::nullopt;
    return std::move(parser.take().grid);
}

// The grid of text parsed in chunks on up to `threads` threads: their lines counted first, so
// that each knows its first line's number, then each chunk turned into rows by one thread, then
// the rows joined in order. Nullopt when any chunk fails, or when the chunks' first rows disagree
// with the text's first row: one pass then finds the first fault.
std::optional<Grid> readInChunks(std::string_view text, const TextFormat& format,
                                 std::size_t countLimit, std::size_t threads,
                                 std::vector<Chunk>& chunks) {
    std::vector<int64_t> firstLine(chunks.size() + 1, 1);
    detail::parallelFor(chunks.size(), threads, [&](std::size_t i, std::size_t) {
        firstLine[i + 1] = countLines(text.data() + chunks[i].begin, text.data() + chunks[i].end);
    });
    for (std::size_t i = 0; i < chunks.size(); ++i)
        firstLine[i + 1] += firstLine[i];
    std::vector<Parsed> parts(chunks.size());
    std::atomic<bool> failed{false};
    detail::parallelFor(chunks.size(), threads, [&](std::size_t i, std::size_t) {
        if (failed.load(std::memory_order_relaxed)) return;
        TextError error;
        FormatParser parser(format, countLimit, error, firstLine[i]);
        const Chunk& chunk = chunks[i];
        if (parser.feed(text.data() + chunk.begin, text.data() + chunk.end,
                        static_cast<int64_t>(chunk.begin), true) == nullptr) {
            failed.store(true, std::memory_order_relaxed);
            return;
        }
        parts[i] = parser.take();
    });
    if (failed.load()) return std::nullopt;
    std::size_t rows = 0;
    const Parsed* first = nullptr;
    for (const Parsed& part : parts) {
        if (part.grid.empty()) continue;
        if (first == nullptr) first = &part;
        if (part.firstCount != first->firstCount || part.firstTrailing != first->firstTrailing)
            return std::nullopt;
        rows += part.grid.size();
    }
    if (first == nullptr || rows > countLimit) return std::nullopt;
    Grid grid;
    grid.reserve(rows);
    for (Parsed& part : parts)
        for (Row& row : part.grid)
            grid.push_back(std::move(row));
    return grid;
}

}  // namespace

bool isSupportedDelimiter(char delimiter) noexcept {
    return delimiter == 0 || delimiter == ',' || delimiter == ';' || delimiter == '\t';
}

std::optional<Grid> readFormattedText(std::string_view text, const TextFormat& format,
                                      TextError& error, std::size_t countLimit,
                                      const Chunking& chunking) {
    error = TextError{};
    if (badFormat(format, error)) return std::nullopt;
    const std::size_t threads =
        detail::threadsFor(static_cast<double>(text.size()), chunking.bytesPerThread);
    if (threads > 1) {
        std::vector<Chunk> chunks = cutChunks(text, chunking.chunkFor(text.size(), threads));
        if (chunks.size() > 1) {
            std::optional<Grid> grid =
                readInChunks(text, format, countLimit, std::min(threads, chunks.size()), chunks);
            if (grid) return grid;
        }
    }
    return readInOnePass(text, format, error, countLimit);
}

std::optional<Grid> readFormattedFile(const std::string& path, const TextFormat& format,
                                      TextError& error, std::size_t countLimit,
                                      const Chunking& chunking) {
    error = TextError{};
    if (badFormat(format, error)) return std::nullopt;
    const int fd = openTextFile(path, &error);
    if (fd < 0) return std::nullopt;
    const FileCloser closer{fd};
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    if (known && S_ISDIR(info.st_mode)) {
        fillError(&error, Kind::cannotOpen, systemMessage(EISDIR));
        return std::nullopt;
    }

    // A regular file large enough to share among threads is read whole and parsed in chunks.
    if (known) {
        const WholeFile whole = readWholeIfShared(fd, info, chunking, &error);
        if (whole.outcome == WholeFile::Outcome::failed) return std::nullopt;
        if (whole.outcome == WholeFile::Outcome::read)
            return readFormattedText(std::string_view(whole.data.get(), whole.size), format, error,
                                     countLimit, chunking);
    }

    // Anything else is parsed as it is read. The parser takes what has arrived and says where the
    // bytes it could not finish begin; those move to the front. A field that has not ended is
    // looked at again only once more has come than it holds, so a long one costs linear time.
    std::size_t capacity = 2 * kReadBlockSize;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(capacity)));
    if (!buffer) throw std::bad_alloc();
    std::size_t size = 0;   // bytes in the buffer
    std::size_t retry = 0;  // the size at which to feed the bytes again
    int64_t offset = 0;     // the file offset of the buffer's first byte
    FormatParser parser(format, countLimit, error);
    const auto readSome = [&](char* p, std::size_t room) -> ssize_t {
        for (;;) {
            const ssize_t n = ::read(fd, p, room);
            if (n >= 0 || errno != EINTR) return n;
        }
    };
    for (;;) {
        if (capacity - size < kReadBlockSize) {
            capacity *= 2;
            char* grown = static_cast<char*>(std::realloc(buffer.get(), capacity));
            if (grown == nullptr) throw std::bad_alloc();
            static_cast<void>(buffer.release());
            buffer.reset(grown);
        }
        char* const data = buffer.get();
        const ssize_t n = readSome(data + size, capacity - size);
        if (n < 0) {
            // A directory opens for reading on some systems; its first read fails.
            fillError(&error, errno == EISDIR ? Kind::cannotOpen : Kind::cannotRead,
                      systemMessage(errno));
            return std::nullopt;
        }
        size += static_cast<std::size_t>(n);
        const bool final = n == 0;
        if (!final && size < retry) continue;
        const char* resume = parser.feed(data, data + size, offset, final);
        if (resume == nullptr) {
            // The fault's line text may want a few bytes more.
            char more[512];
            while (parser.wantsContext()) {
                const ssize_t m = readSome(more, sizeof more);
                parser.extendContext(more, more + std::max<ssize_t>(m, 0), m <= 0);
            }
            return std::nullopt;
        }
        if (final) {
            if (!parser.finish()) return std::nullopt;
            return std::move(parser.take().grid);
        }
        const auto used = static_cast<std::size_t>(resume - data);
        std::memmove(data, resume, size - used);
        size -= used;
        offset += static_cast<int64_t>(used);
        // What is left is a field (or a character) that needs more bytes: small ones are tried
        // again at the next read, longer ones once the buffer has doubled.
        retry = size < 4096 ? 0 : 2 * size;
    }
}

}  // namespace velkar::text
