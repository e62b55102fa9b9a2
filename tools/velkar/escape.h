// Text from outside (file names, tokens) made safe to show in a message on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace velkar::tool {

// text with every character that could change what a terminal shows, or the line a message
// takes, replaced by '?': the C0 controls and DEL, the C1 controls (U+0080 to U+009F; U+009B is a
// terminal's CSI), the bidirectional controls (U+202A to U+202E, U+2066 to U+2069), and each byte
// that is not part of valid UTF-8 (one '?' a byte). Everything else, other UTF-8 included, is kept.
std::string safeText(std::string_view text);

// safeText(text), cut to at most `bytes` bytes at a character boundary.
std::string safeText(std::string_view text, std::size_t bytes);

}  // namespace velkar::tool
