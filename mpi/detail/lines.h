// Line breaks in text, counted as the format reader counts them.
#pragma once

#include <cstdint>

namespace velkar::mpi::detail {

// The line breaks of the format reader in [p, end): LF, CR LF (as one), CR, VT, FF, U+0085,
// U+2028 and U+2029. Eight bytes at a time where none of them is a control byte from LF to CR
// or a byte of a multi-byte character, which is most of a text of numbers.
int64_t countLineBreaks(const char* p, const char* end) noexcept;

}  // namespace velkar::mpi::detail
