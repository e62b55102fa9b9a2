// The text writer: matrices as text that reads back bit for bit, and files replaced whole.
// Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Velkar/Matrix.h"
#include "Velkar/detail/handoff.h"

namespace velkar::text {

// Appends the text of value with the fewest significant digits that reads back as the same
// double: std::to_chars's shortest form, except that a fixed form holding more significant digits
// than the shortest scientific form gives way to that ("1.0004652326668046e+18", not
// "1000465232666804608"). Zeros keep their sign ("-0"), infinities are "inf" and "-inf", and every
// NaN is "nan", whatever its sign and payload. At most 24 characters; never fails.
void appendValueText(std::string& out, double value);

// The most characters appendValueText's text has, with room to spare.
inline constexpr std::size_t kMaxValueText = 32;

// Writes appendValueText's text of value at p, which has room for kMaxValueText characters, and
// returns its end. One shortest conversion a value: the scientific form's digits, placed in the
// fixed form where that is chosen.
char* writeValueText(char* p, double value);

// The values one thread should format at least to pay for its hand-off (the pool's table,
// detail/handoff.h).
inline constexpr double kValuesPerThread = detail::kTextWriteHandOff.units();

// The grid as text: rows lines (none for rows <= 0), each ended by '\n', each of max(columns, 0)
// values (0.0 where the grid lacks one, within the grid limit) in appendValueText's form,
// separated by `separator`. Large grids (from two threads' worth of valuesPerThread values on)
// are formatted on several threads in blocks of rows, joined in order, so the text is the same at
// every thread count. Throws std::bad_alloc.
std::string formatGrid(const Grid* grid, int32_t rows, int32_t columns, char separator,
                       double valuesPerThread = kValuesPerThread);

// Replaces the file at path with text, never leaving a part of it at path: the text goes to a new
// file in the same directory (created with O_EXCL, named ".<name>.<random>.tmp"), is flushed with
// fsync and renamed over path, and the directory is flushed. A symbolic link at path is followed
// and kept: its target is replaced, or created when the link dangles (as the shell's > does);
// a loop of links fails (ELOOP). A regular file that the caller may not write (faccessat W_OK)
// is refused (EACCES), as > would refuse it, though the directory would allow the rename. The
// new file is created 0600 and gets its final bits after the text is written: the old file's
// permission bits (mode & 0777), and its owner and group where the system allows, when path
// exists, else 0666 less the umask. A file with other hard links is replaced by a new one at
// path: the other names keep the old contents. A path that exists and is neither a
// regular file nor a directory (a device, a pipe) is written in place, without truncation; a pipe
// that nobody reads fails at once. On a
// failure returns false, removes the new file and fills error (kind cannotWrite, the system's
// message). A process killed between creating and renaming the new file leaves it behind; path
// itself always holds its old or its whole new contents.
bool writeFileAtomically(const std::string& path, std::string_view text, Matrix::TextError& error);

}  // namespace velkar::text
