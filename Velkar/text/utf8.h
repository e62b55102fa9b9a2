// The text rules: which bytes and characters end a token or a line, and what is valid UTF-8.
// Most bytes are ASCII and are classified by one table lookup; only a byte with its high bit set
// starts a sequence to decode. Not installed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velkar::text {

// What a byte (or, for kMultiByte, the sequence it starts) is to the reader.
enum ByteClass : uint8_t { kOrdinary, kTokenBreak, kLineBreak, kMultiByte, kInvalid };

inline constexpr std::array<uint8_t, 256> kByteClass = [] {
    std::array<uint8_t, 256> table{};
    table['\t'] = kTokenBreak;
    table[' '] = kTokenBreak;
    for (unsigned char c : {'\n', '\v', '\f', '\r'})
        table[c] = kLineBreak;
    for (int c = 0x80; c < 0x100; ++c)
        table[c] = kMultiByte;
    return table;
}();

inline bool isAsciiSeparator(char c) {
    const uint8_t k = kByteClass[static_cast<unsigned char>(c)];
    return k == kTokenBreak || k == kLineBreak;
}

inline bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes the UTF-8 sequence at p (whose first byte has its high bit set) and classifies the
// character it encodes. Sets length to the sequence's length; returns kInvalid for an overlong
// form, a surrogate, a value beyond U+10FFFF, a stray continuation byte or a truncated sequence.
inline ByteClass classifySequence(const unsigned char* p, const unsigned char* end,
                                  std::size_t& length) {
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

// The characters of valid UTF-8 text [first, last): its bytes that are not continuation bytes.
inline int64_t characterCount(const char* first, const char* last) {
    int64_t count = 0;
    for (; first != last; ++first)
        count += isContinuation(static_cast<unsigned char>(*first)) ? 0 : 1;
    return count;
}

// The bytes of the broken sequence at p (a byte that classifySequence refuses), to show it: its
// lead byte and the continuation bytes after it, at most four; a stray continuation byte alone.
inline std::size_t brokenSequenceLength(const char* p, const char* end) {
    std::size_t n = 1;
    if (isContinuation(static_cast<unsigned char>(*p))) return n;
    while (n < 4 && p + n != end && isContinuation(static_cast<unsigned char>(p[n])))
        ++n;
    return n;
}

inline std::size_t byteOrderMarkLength(const char* text, std::size_t size) {
    return size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

}  // namespace velkar::text
