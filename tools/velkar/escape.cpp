#include "escape.h"

#include <cstdint>

namespace velkar::tool {
namespace {

// The length of the valid UTF-8 sequence at the start of text (shortest form, no surrogates, at
// most U+10FFFF), or 0 when it does not start with one.
std::size_t sequenceLength(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool unsafe(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string safeText(std::string_view text) {
    return safeText(text, text.size() * 3 + 1);
}

std::string safeText(std::string_view text, std::size_t bytes) {
    std::string out;
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t length = sequenceLength(text, code);
        const bool keep = length > 0 && !unsafe(code);
        const std::size_t shown = keep ? length : 1;
        if (out.size() + shown > bytes) break;
        if (keep)
            out.append(text.substr(0, length));
        else
            out.push_back('?');
        // A character that is not shown takes its whole sequence with it, a bad byte only itself.
        text.remove_prefix(length > 0 ? length : 1);
    }
    return out;
}

}  // namespace velkar::tool
