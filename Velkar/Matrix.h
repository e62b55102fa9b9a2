// Velkar: a dense matrix of doubles whose every result is defined to the last bit.
//
// Every operation fixes the rounding of each step and the order of every sum, so a result is the
// same on every CPU, build and run. Failures are quiet: an operation whose arguments do not fit
// returns no matrix (a null MatrixPtr) or no number (an empty Number) and reports nothing else,
// but for the text functions that fill a TextError or a LoadReport when given one.
// The only exception the library lets through is std::bad_alloc, for a result too large for memory.
// (velkar::Mat, the value type over this class in Velkar/Mat.h, throws where this class is quiet.)
//
// Threads: asked for, never assumed. By default the library starts no thread and does all work on
// the calling thread; setThreadCount (or VELKAR_NUM_THREADS) lets large operations share their
// work among threads, with results the same bits at every count. The count is the only state kept
// between calls. A matrix may be read by many threads at once while nobody writes it; matrix() may
// be called from several threads at once, and so may every operation.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "Velkar needs C++20 or later: compile with -std=c++20 (or a later standard)"
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define VELKAR_EXPORT __attribute__((visibility("default")))

namespace velkar {

// A boxed double that may be absent. An absent Number reads as 0.0 wherever the library reads one.
using Number = std::optional<double>;
// One row of the element grid.
using Row = std::vector<double>;
// The element grid: row r, column c holds element (r, c).
using Grid = std::vector<Row>;
// The live grid handed out by Matrix::matrix().
using GridPtr = std::shared_ptr<Grid>;

class Matrix;
// A null MatrixPtr is "no matrix".
using MatrixPtr = std::shared_ptr<Matrix>;

// A dense matrix of doubles with rows() rows and columns() columns.
//
// The counts and the grid reference are fixed at construction. The elements change only through
// setElementAtRow and through the live grid that matrix() hands out.
//
// The grid limit: element access tests indices against rows() and columns() only. A grid changed
// through matrix() (or loaded from a ragged file) may hold rows shorter than columns() or fewer
// rows than rows(); every operation then reads a missing element as 0.0 and never reads or writes
// outside a row.
//
// Every operation that makes a matrix gives a new one with a grid of its own, exactly max(rows, 0)
// rows of max(columns, 0) elements (a loaded file excepted: its rows keep their lines' lengths),
// and changes neither this matrix nor its arguments.
class VELKAR_EXPORT Matrix {
public:
    // A matrix of 0 rows and 0 columns with no grid at all: matrix() is null.
    static MatrixPtr init();

    // A rows x columns matrix holding the upper-left block of source. A source row or element
    // that is missing reads as 0.0, so an empty Grid gives all zeros; extra rows and elements are
    // ignored. The result shares nothing with source. Counts are stored as given: a count of 0 or
    // less gives an empty grid (no rows) or empty rows.
    static MatrixPtr initWithArray(const Grid& source, int32_t rows, int32_t columns);

    // A rows x columns matrix whose every element is value (0.0 when value is absent). Counts are
    // stored as given, as for initWithArray.
    static MatrixPtr initWithValue(Number value, int32_t rows, int32_t columns);

    // A matrix read from the UTF-8 text file at path, one row per line, one element per token.
    // The file is read to its end (pipes and /dev/stdin work). Lines end at each of U+000A,
    // U+000B, U+000C, U+000D, U+0085, U+2028 and U+2029; tokens at each of tab, U+0020, U+00A0,
    // U+1680, U+2000-U+200A, U+202F, U+205F and U+3000. Every separator stands on its own: CR LF
    // encloses an empty line, a final line break adds a last row, two blanks enclose an empty
    // token, and an empty line or token reads as 0.0. A token reads as its longest leading decimal
    // number (optional sign, digits with an optional full stop and fraction, optional exponent),
    // rounded to nearest, ties to even, whatever the locale; the rest of the token is ignored, a
    // token that does not begin with a number reads as 0.0, hexadecimal is not recognised, and the
    // words inf, infinity and nan (any case, optional sign) read as such, so printed matrices read
    // back exactly. A value too large gives infinity of its sign, one too small a zero of its sign.
    // rows() is the number of lines and columns() the token count of the first line; every row
    // keeps its own length, so the grid may be ragged. A UTF-8 byte-order mark at the very start
    // is dropped. Returns no matrix when path is empty or holds a NUL character, when the file
    // cannot be opened or read (missing, a directory, no permission), when the text is not valid
    // UTF-8, or when the line count or the first line's token count exceeds INT32_MAX.
    // Throws std::bad_alloc only; memory beyond the grid is one read block of 128 KiB (more only
    // for a stretch of text longer than that with no tab, space or ASCII line break in it).
    static MatrixPtr initWithContentsFromFile(const std::string& path);

    // How readText reads and toText / writeText write.
    struct TextFormat {
        // 0: values are separated by runs of blanks, and written with one space between them.
        // ',', ';' or '\t': every delimiter separates (so an empty field is an error), blanks
        // around a value are ignored on reading, and values are written with this delimiter.
        // Blanks are tab (unless it is the delimiter), space and the Unicode space separators the
        // loader knows (U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000). Any other
        // delimiter: readText and writeText fail (kind badFormat), toText gives "".
        char delimiter = 0;
        // Lines skipped at the start before the data (headers), whatever they hold; negative
        // counts as 0. Ignored by toText and writeText.
        int32_t skipRows = 0;
        // 0: quotes are ordinary characters (so a quoted value is not a number). '"' (with a
        // delimiter only): a field may be quoted as RFC 4180 has it, "1.5" or "1,234" with
        // thousands ','; inside the quotes a delimiter is part of the field, "" stands for one
        // quote, blanks around the value are ignored, and the field must close on its line.
        // Blanks may stand around the quotes. What is quoted must still be wholly a number (or a
        // missing value). Another character, or '"' without a delimiter: kind badFormat.
        // Ignored by toText and writeText.
        char quote = 0;
        // 0: none. ',', '_' or '\'': a separator of thousands in the integer part of a value,
        // read as nothing: "1,234.5" is 1234.5. Groups are strict: one to three digits, then
        // groups of exactly three ("12,34" and "1,2345" are not numbers), so a decimal comma is
        // never read as one. A separator that is also the delimiter separates fields outside
        // quotes and groups thousands only inside them. Another character: kind badFormat.
        // Ignored by toText and writeText.
        char thousands = 0;
        // Empty: every field is a value. Otherwise the fields kept, by index from 0, in this
        // order (an index may repeat); the others are passed over unread, so they may hold text,
        // and only their quotes are followed. Every row must still have the first data row's
        // field count, and that count must exceed every index given (kind rowLength). A negative
        // index: kind badFormat. Ignored by toText and writeText.
        std::vector<int32_t> columns = {};
        // Absent: an empty field is an error and "nan" reads as NaN. Given: an empty field and the
        // values NA, N/A, NaN and nan (exactly so spelt, quoted or not) read as this value; an
        // empty last field is then a missing value, never a trailing delimiter. Ignored by toText
        // and writeText.
        std::optional<double> missing = {};
    };
    // Why a read or a write gave nothing. line, column and offset locate the fault where it has
    // a place (else 0): line and column count from 1 (column in characters, a tab is one, after a
    // byte-order mark), offset in bytes from 0 (the mark counted).
    struct TextError {
        enum class Kind {
            none,
            cannotOpen,   // an empty path, a NUL in it, a file that cannot be opened, a directory
            cannotRead,   // a read that failed
            notUtf8,      // text is the broken bytes as \xHH escapes
            notANumber,   // a value not wholly a number
            emptyField,   // nothing between two delimiters, or before one
            rowLength,    // a data row of another count than the first (or than columns needs)
            empty,        // no data rows
            tooLarge,     // more rows, or values in the first row, than an int32_t counts; or a
                          // field of more than 1 MiB (message says which)
            badFormat,    // an unsupported delimiter, quote, thousands separator or column index
            cannotWrite,  // a write that failed; message is the system's where it has one
            badQuote,     // a quoted field not closed on its line, or text after its closing quote
            trailingDelimiter,  // a delimiter ending this line but not the first data row, or the
                                // reverse (message says which)
            otherEncoding       // the text begins with a UTF-16 or UTF-32 byte-order mark (message
                                // names the encoding); text is the mark as \xHH escapes
        };
        Kind kind = Kind::none;
        std::string message;  // one sentence, e.g. "not a number", or the system's message
        int64_t line = 0;
        int64_t column = 0;
        int64_t offset = 0;
        int64_t field = 0;     // the field's index in its line, from 1 (0 when not about a field)
        std::string text;      // the offending text (at most 64 bytes, whole characters), or ""
        int64_t expected = 0;  // rowLength: the first data row's count (or the count columns
                               // needs); found: this row's, 0 for a row longer than expected
        int64_t found = 0;
        // Where the fault has a line: the data rows read before it, and that line from its start
        // (at most 256 bytes, whole characters, up to its line break), for messages that explain.
        int64_t dataRows = 0;
        std::string lineText;
    };
    // A rectangular matrix read strictly from the text file at path (read to its end, so pipes
    // and /dev/stdin work; "-" is an ordinary name) or from text in memory, for data as people
    // and programs write it (CSV as spreadsheets and pandas write it, numpy's savetxt, Octave):
    // - A UTF-8 byte-order mark at the start is dropped; the rest must be valid UTF-8 throughout,
    //   skipped lines included. A UTF-16 or UTF-32 byte-order mark is kind otherEncoding.
    // - Any line break ends a row: LF, CR LF (one break), CR, VT, FF, U+0085, U+2028, U+2029.
    // - The first skipRows lines are skipped; after them, lines holding only blanks and lines
    //   whose first non-blank character is '#' are skipped (a '#' after a value is an error).
    // - Every value is wholly a number in the loader's syntax (optional sign, digits with an
    //   optional full stop and fraction, optional exponent; inf, infinity and nan in any case),
    //   rounded to nearest, whatever the locale: "12abc", "1e", "0x10" and "1,5" are errors,
    //   "1e999" is infinity. A leading U+2212 MINUS SIGN reads as '-', as typeset text and some
    //   spreadsheets write it; elsewhere in a value (the sign of an exponent) it is an error.
    //   The format's quote, thousands, columns and missing widen this as they say.
    // - With a delimiter, one at the end of the first data row (1,2,3,) ends no field, and then
    //   every row must end with one; a row that differs either way is kind trailingDelimiter.
    // - Every data row has the first data row's count.
    // No matrix on any fault, and *error (when given) says why: the first fault in the text, with
    // its place (lines counted as read here: CR LF once, skipped lines included). Faults are
    // found in the order the text is read, a field's at its start: a field is refused as soon as
    // it holds a character that no value holds (anything but ASCII letters and digits, + - . ( )
    // _ /, the thousands separator and a leading U+2212), or a 1 MiB of its bytes without its
    // end; a row as soon as it has one field too many (found is then 0). So a stream that goes
    // wrong is refused where it does, however long it runs on. Empty text, or text with no data
    // rows, is kind empty, not a 1 x 1 matrix. On success *error is kind none.
    // Pipes, devices and small files are parsed as they are read: memory beyond the grid is a
    // read block of 128 KiB and the field being read (under 1 MiB). A regular file large enough
    // for the thread count (setThreadCount) is read whole and parsed in chunks on several threads:
    // memory is then the file and the grid, and the matrix, or the error, is that of one pass.
    // Throws std::bad_alloc only.
    static MatrixPtr readText(const std::string& path, const TextFormat& format,
                              TextError* error = nullptr);
    static MatrixPtr readTextFromString(std::string_view text, const TextFormat& format,
                                        TextError* error = nullptr);
    // The same with the default format. (A default argument of a nested type with member
    // initializers cannot be written inside the class, hence these overloads.)
    static MatrixPtr readText(const std::string& path);
    static MatrixPtr readTextFromString(std::string_view text);

    // What initWithContentsFromFile found beside its result.
    struct LoadReport {
        // Why there is no matrix (kind none when there is one): cannotOpen, cannotRead, notUtf8
        // (with line, column, offset and the broken bytes) or tooLarge (with the line). Lines are
        // the loader's: every line-break character begins one, so CR LF counts twice.
        TextError error;
        // A row of another length: its line (from 1, the loader's, so row index + 1) and its
        // token count.
        struct RaggedRow {
            int64_t line;
            int64_t count;
        };
        // Every row whose token count differs from the first row's, in order (for a file with a
        // final line break, its last row of one 0.0 too, unless the first row has one token).
        std::vector<RaggedRow> raggedRows;
    };
    // Exactly initWithContentsFromFile(path): the same matrix, bit for bit, and no matrix in the
    // same cases; and the report, whose earlier contents are replaced.
    static MatrixPtr initWithContentsFromFile(const std::string& path, LoadReport& report);
    // The same rules applied to text in memory.
    static MatrixPtr initWithContentsFromString(std::string_view text, LoadReport& report);

    // The matrix as text: rows() lines, each ended by '\n', each of columns() values (0.0 where
    // the grid lacks one; elements past columns() are not written) separated by the format's
    // delimiter (one space for 0). A value is written in the shortest form that reads back as the
    // same double: std::to_chars's, except that a number whose fixed form would spell more digits
    // than that is written in scientific form (1.0004652326668046e+18, not 1000465232666804608).
    // Zeros keep their sign ("-0"); infinities are "inf" and "-inf"; every NaN is "nan", whatever
    // its sign and payload, because which NaN an operation gives where NaNs meet differs between
    // CPUs and kernel sets, and the text is the same everywhere. Reading the text back with the
    // same delimiter (and no skipRows) gives the same bits for every double but a NaN, which
    // reads back as the positive quiet NaN. A
    // matrix of no rows or no columns gives text that reads back as no matrix (kind empty). An
    // unsupported delimiter gives "".
    std::string toText(const TextFormat& format) const;
    std::string toText() const;
    // Writes toText(format) to path atomically: to a new file beside it (".name.XXXXXXXXXXXX.tmp",
    // made with O_EXCL), flushed (fsync), then renamed over path, the directory flushed too, so
    // path holds either its old contents or the whole new text, never a part, on a full disk, a
    // crash or a signal. The new file is made 0600 and, once the text is in it, gets the
    // permission bits of the file it replaces (and its owner and group where the system allows),
    // else 0666 less the umask. A file at path that the caller may not write (0444, say) is
    // refused (Permission denied), as the shell's > refuses it, though the directory would let
    // it be replaced. A symbolic link at path is followed and kept: its target is replaced, or
    // created when the link dangles, as > creates it; a loop of links fails (Too many levels of
    // symbolic links). A file with other hard links gets a new file at path: the other names
    // keep the old contents. A path that is a device or a pipe is written in place (and may
    // take part of the text before a failure). On failure returns
    // false, a file at path is as it was, no file is left behind, and *error (when given) is kind
    // cannotWrite with the system's message, or badFormat. (A process killed between making the
    // new file and the rename leaves that file.)
    bool writeText(const std::string& path, const TextFormat& format,
                   TextError* error = nullptr) const;
    bool writeText(const std::string& path) const;

    // Writes one entry to standard error for each row r below rows() (none when rows() <= 0): the
    // prefix "YYYY-MM-DD HH:MM:SS.mmm program[pid:tid] " (local time, milliseconds; the process's
    // short name, its id and the calling thread's id), then for each column below columns() the
    // element's text followed by one space, then a line feed. An element's text is the shortest
    // that reads back as the same double ("1", "0.5", "-0", "1e+20", "inf", "-inf"), and "nan" for
    // every NaN, whatever its sign and payload, as toText writes it; an element the grid lacks
    // prints as 0. Each entry is handed to the system in one write(2) call; write errors are
    // ignored. Changes nothing.
    void print() const;

    // This matrix with column inserted at columnIndex: rows() x (columns() + 1). Row i of the new
    // column holds column[i], or 0.0 past its end (an empty span inserts 0.0 throughout);
    // columns left of columnIndex keep their index and the others move one to the right. No matrix
    // unless 0 <= columnIndex <= columns(), or when columns() + 1 does not fit an int32_t. The span
    // is not read when rows() is 0 or less.
    MatrixPtr insertColumn(std::span<const double> column, int32_t columnIndex) const;
    // This matrix with row inserted at rowIndex: (rows() + 1) x columns(). Element j of the new
    // row is row[j], or 0.0 past its end; rows from rowIndex on move down by one. No matrix
    // unless 0 <= rowIndex <= rows(), or when rows() + 1 does not fit an int32_t.
    MatrixPtr insertRow(std::span<const double> row, int32_t rowIndex) const;
    // This matrix without row index: (rows() - 1) x columns(); no matrix unless 0 <= index <
    // rows(). Removing the only row leaves 0 rows and columns() columns.
    MatrixPtr removeRowAtIndex(int32_t index) const;
    // This matrix without column index: rows() x (columns() - 1); no matrix unless
    // 0 <= index < columns(). Removing the only column leaves rows() empty rows.
    MatrixPtr removeColumnAtIndex(int32_t index) const;

    // The element-wise sum, each element b + a (a this matrix's, b other's), or no matrix when the
    // row counts differ, else when the column counts differ. A null other counts as 0 x 0.
    MatrixPtr addMatrix(const MatrixPtr& other) const;
    // The element-wise difference, each element (-1.0 * b) + a, which is a - b exactly, signed
    // zeros included; no matrix under the same shape test as addMatrix.
    MatrixPtr subtractMatrix(const MatrixPtr& other) const;
    // Each element x + a, x being scalar (0.0 when absent); so adding 0.0 turns -0.0 into +0.0.
    MatrixPtr addScalar(Number scalar) const;
    // Each element (-x) + a, x negated by flipping its sign bit: subtracting 0.0 (or an absent
    // scalar) adds -0.0 and leaves every element as it was, -0.0 included.
    MatrixPtr subtractScalar(Number scalar) const;
    // Each element x * a, x being scalar (0.0 when absent).
    MatrixPtr multiplyScalar(Number scalar) const;
    // Each element (1.0 / x) * a, x being scalar (0.0 when absent): the reciprocal is rounded
    // first, so the result may differ from a / x in the last place (49.0 / 49.0 gives 1 - 2^-53).
    // Zero is not tested: x = 0.0 (or absent) makes the reciprocal +inf, x = -0.0 makes it -inf,
    // so nonzero elements become infinities and zero elements NaN.
    MatrixPtr divideScalar(Number scalar) const;
    // Returns the product of this matrix (on the left) and other, or null when this matrix's
    // column count differs from other's row count; a null other counts as 0 x 0. The result has
    // this matrix's rows() and other's columns(). Element (i, j) is the sum over k ascending of
    // other(k, j) * this(i, k), from +0.0, with every product rounded before it is added (never
    // fused), so an empty inner size gives +0.0 everywhere and -1.0 * 0.0 gives +0.0; infinities
    // and NaNs follow IEEE 754 (inf * 0 is NaN). The result is the same on every CPU. A missing
    // element of either grid reads as 0.0. Neither matrix is changed; other may be this matrix.
    // Throws std::bad_alloc when the result does not fit in memory.
    MatrixPtr multiplyMatrix(const MatrixPtr& other) const;
    // The product of this matrix and other, continued from partial: element (i, j) is the sum over
    // k ascending of other(k, j) * this(i, k), as in multiplyMatrix, but started from partial(i, j)
    // instead of +0.0, each product rounded and then added. That is not partial + this * other,
    // which rounds differently: it is the fold that a product cut into blocks of k performs when
    // each block continues the last, so multiplying A's column blocks by B's row blocks in
    // ascending k, each from the result before, gives multiplyMatrix's bits exactly. With a null
    // partial it is exactly multiplyMatrix(other); with an inner size of 0 it is partial's values.
    // No matrix when this matrix's column count differs from other's row count (a null other
    // counts as 0 x 0), or when partial is not rows() x other's columns(). A missing element of
    // any grid reads as 0.0 (+0.0). No argument is changed; any of them may be this matrix. The
    // result is the same bits at every thread count and on every CPU. Throws std::bad_alloc when
    // the result does not fit in memory.
    MatrixPtr multiplyMatrixContinuing(const MatrixPtr& other, const MatrixPtr& partial) const;
    // This matrix turned about its diagonal: columns() x rows(), element (j, i) is element (i, j).
    MatrixPtr transpose() const;
    // The inverse: the transposed matrix of cofactors scaled by the reciprocal of the
    // determinant, or null when rows() differs from columns() or the determinant compares equal
    // to 0.0 (either sign; no tolerance, and a NaN determinant passes). Element (i, j) is
    // k * (m * s), where k = 1.0 / determinant, m is the determinant of the minor without row j
    // and column i, and s = (-1)^(i + j) exactly, so a zero minor at an odd position gives -0.0;
    // each step is rounded. A 0 x 0 matrix gives a 0 x 0 matrix, a negative count null.
    // Elements missing from a changed grid read as 0.0. Time grows as n (n + 1) 2^(n - 2)
    // multiply-adds (16 x 16: 4.5 million) and memory as four tables of C(n, n / 2) doubles
    // (20 x 20: 5.9 MB; 24 x 24: 87 MB); throws std::bad_alloc when they cannot be allocated,
    // always beyond 60 x 60.
    // The expansion is exact in its order of operations, not in its result: it is exponential in
    // n and, with no pivoting, unstable: on an ill-conditioned matrix cancellation can take every
    // digit (the 8 x 8 Hilbert matrix's inverse leaves a residual |A X - I| of about 7). For an
    // inverse to compute with, use inverseByElimination, or solve for A X = B.
    // Not velkar::Mat::inverse(), which is inverseByElimination; this expansion is
    // Mat::exactInverse().
    MatrixPtr inverse() const;
    // Each element a * a, rounded once.
    MatrixPtr squareElements() const;

    // Column index as a rows() x 1 matrix; no matrix unless 0 <= index < columns().
    MatrixPtr getColumnAtIndex(int32_t index) const;
    // Row index as a 1 x columns() matrix; no matrix unless 0 <= index < rows().
    MatrixPtr getRowAtIndex(int32_t index) const;
    // The block of rows [fromRow, toRow) and columns [fromColumn, toColumn):
    // (toRow - fromRow) x (toColumn - fromColumn). The ranges are not compared with the shape:
    // positions outside this matrix hold 0.0. No matrix when toRow <= fromRow or
    // toColumn <= fromColumn, or when an extent does not fit an int32_t.
    MatrixPtr getSubMatrixFromRow(int32_t fromRow, int32_t toRow, int32_t fromColumn,
                                  int32_t toColumn) const;

    // The sum of the elements of row index, added from +0.0 in ascending column order with one
    // rounding per addition: no compensation, no pairwise grouping (so 1.0 + 1e16 + -1e16 is 0.0).
    // No number when index is not in [0, rows()); a row of no columns sums to 0.0. Reads nothing
    // beyond columns(); a missing element reads as 0.0. Does not allocate or throw.
    Number sumRowAtIndex(int32_t index) const;
    // The sum of the elements of column index, added from +0.0 in ascending row order, as for
    // sumRowAtIndex. No number when index is not in [0, columns()); a column of no rows sums to
    // 0.0. Does not allocate or throw.
    Number sumColumnAtIndex(int32_t index) const;
    // The mean of row index: sumRowAtIndex(index) / n, one rounded division, where n is columns()
    // converted to double (missing elements count as 0.0 and n stays columns()). No number when
    // index is not in [0, rows()); NaN for a row of no columns (0.0 / 0.0), and -0.0 when
    // columns() is negative (0.0 divided by it). Does not allocate or throw.
    Number meanAtRowIndex(int32_t index) const;
    // The mean of column index: sumColumnAtIndex(index) / n with n = rows() as double, as for
    // meanAtRowIndex. No number when index is not in [0, columns()); NaN for a column of no rows.
    Number meanAtColumnIndex(int32_t index) const;
    // The population standard deviation of row index (divided by n, not n - 1). With m =
    // meanAtRowIndex(index), each deviation is (-m) + x (the sign of m flipped, then added), its
    // square d * d; the squares are summed from +0.0 in ascending column order, divided by n =
    // columns() as double, and the result is the correctly rounded std::sqrt of that. No number
    // when index is not in [0, rows()); NaN for a row of no columns, and for a row holding an
    // infinity or NaN; -0.0 when columns() is negative (the root of 0.0 divided by it). Reads the
    // row twice and builds nothing; does not allocate or throw.
    Number standardDevAtRowIndex(int32_t index) const;
    // The population standard deviation of column index, as for standardDevAtRowIndex over the
    // rows in ascending order, with n = rows() as double. No number when index is not in
    // [0, columns()); NaN for a column of no rows.
    Number standardDevAtColumnIndex(int32_t index) const;

    // The determinant by cofactor expansion along the first row, or no number when rows()
    // differs from columns(). 0 x 0 gives 1.0 and 2 x 2 the closed form a*d - b*c (both products
    // rounded, then subtracted); any other size sums, from +0.0 and over the columns in
    // ascending order, minor determinant times element, each product rounded, added at even
    // columns and subtracted at odd ones, with the minors expanded the same way (1 x 1 [e] gives
    // 0.0 + e, so -0.0 gives +0.0; a negative count gives +0.0). The result is those bits
    // exactly, found by computing each minor once: time grows as n * 2^(n - 1) multiply-adds
    // (24 x 24: 201 million) and memory as two tables of C(n, n / 2) doubles (24 x 24: 43 MB).
    // Elements missing from a changed grid read as 0.0. Throws std::bad_alloc when the tables
    // cannot be allocated, always beyond 60 x 60.
    // The expansion is exact in its order of operations, not in its result: it is exponential in
    // n and, with no pivoting, unstable: on an ill-conditioned matrix cancellation can take every
    // digit, and the sign (the 8 x 8 Hilbert matrix gives -3.6e-31 for 2.7e-33). Its result is
    // exact where every element is an integer and the product of the rows' absolute sums is below
    // 2^53, which bounds every term and partial sum. Elsewhere use determinantByElimination.
    // velkar::Mat names the two the other way round: Mat::determinant() is
    // determinantByElimination, Mat::exactDeterminant() this expansion.
    Number getDeterminant() const;
    // The bytes that getDeterminant() of an n x n matrix allocates, for a caller to compare with
    // the memory it has before it starts: 8 * (n^2 + (n + 1) * (n + 2) + n * b * 2^(b - 1) +
    // 2 * C(n, n / 2)), where n^2 is the matrix's dense copy, (n + 1) * (n + 2) a
    // table of binomials, b * 2^(b - 1) each row's scratch (b = 8 up to 12 x 12, 10 up to
    // 18 x 18, else 12: at most 192 KiB a row) and C(n, n / 2) the size of each of the two
    // tables of minors (24 x 24: 43 MB in all) from 17 x 17 on; 0 up to 16 x 16, which works on
    // the stack and, from 9 x 9 on, in scratch that each thread keeps for it from its first such
    // call to its end (at most 241 KiB, and the same buffer as inverse()'s, which may have grown
    // it to 1.03 MiB; a call with a smaller size reuses it). Beyond
    // 60 x 60, where getDeterminant always throws std::bad_alloc, the same formula, rounded, and
    // UINT64_MAX past 2^64. Tables of 1 MiB or more are mapped in whole 2 MiB pages, which this
    // does not count.
    static uint64_t exactDeterminantMemory(int32_t n);
    // The same for inverse(): 8 * (3 * n^2 + (n + 1) * (n + 2) + n * b * 2^(b - 1) +
    // 4 * C(n, n / 2)) from 17 x 17 on (its dense copy, the minors and the result, four tables of
    // minors); 8 * n^2, the result alone, from 1 x 1 to 16 x 16, which work on the stack and,
    // from 9 x 9 on, in the same scratch that each thread keeps (at most 1.03 MiB for 16 x 16,
    // the four tables and every row's scratch); 0 for n <= 0.
    static uint64_t exactInverseMemory(int32_t n);

    // Gaussian elimination with partial pivoting, every step fixed, so its results are the same
    // bits on every CPU, kernel set and thread count. On a copy of this n x n matrix, for
    // k = 0 ... n - 1: the pivot row p starts at k and becomes i, for i = k + 1 ... n - 1
    // ascending, when |a(i, k)| > |a(p, k)| (the first of equal magnitudes wins, a NaN never
    // displaces a number); rows k and p are swapped whole; when a(k, k) is then 0.0 (either
    // sign; no tolerance, a NaN pivot goes on) the matrix is singular. Then a(i, k) = a(i, k) /
    // a(k, k) for i > k (a division), and a(i, j) = a(i, j) - a(i, k) * a(k, j) for i, j > k, the
    // product rounded, then the difference rounded, never fused. Elements missing from a changed
    // grid read as 0.0. Time grows as n^3 / 3 multiply-adds and memory as n^2 doubles; throws
    // std::bad_alloc when that memory cannot be allocated.

    // The solution X of A X = b, A this matrix: rows() x b's columns(). No matrix when rows()
    // differs from columns(), when b's row count differs from rows(), or when this matrix is
    // singular (a negative count counts as singular); a null b counts as 0 x 0, so a 0 x 0
    // matrix solves it to 0 x 0, and a 0 x m b gives 0 x m. For each column of b: y(i) =
    // b(perm(i)), perm being the row swaps of the elimination; then for i ascending, for j = 0
    // ... i - 1 ascending, y(i) = y(i) - a(i, j) * y(j); then for i = n - 1 ... 0 descending, for
    // j = i + 1 ... n - 1 ascending, y(i) = y(i) - a(i, j) * y(j), then y(i) = y(i) / a(i, i).
    // b's missing elements read as 0.0. Neither matrix is changed; b may be this matrix.
    MatrixPtr solve(const MatrixPtr& b) const;
    // The determinant by elimination: d = a(0, 0), then d = d * a(k, k) for k = 1 ... n - 1
    // ascending, negated when an odd number of steps swapped two different rows. No number when
    // rows() differs from columns(); 1.0 for 0 x 0; 0.0 for a singular matrix (and for a
    // negative count). Not the bits of getDeterminant, whose expansion rounds differently.
    Number determinantByElimination() const;
    // The inverse by elimination: solve(I) with I the identity of this matrix's size, each
    // column formed as solve forms it. No matrix when rows() differs from columns() or this
    // matrix is singular (a negative count counts as singular); 0 x 0 gives 0 x 0.
    MatrixPtr inverseByElimination() const;
    // An estimate of the reciprocal condition number in the 1-norm, 1 / (||A||_1 ||A^-1||_1):
    // near 1.0 for a well-conditioned matrix, near the machine epsilon (2^-52) or below when a
    // solution has lost most of its digits. ||A||_1 is the largest column sum of magnitudes (each
    // sum from +0.0 in ascending row order); ||A^-1||_1 is estimated from the elimination's
    // factors by Hager's method as Higham refined it (the estimator of LAPACK's dgecon): at most
    // five steps of solves with sign and unit vectors, then one with the alternating vector
    // (-1)^i (1 + i / (n - 1)), the largest estimate kept; a lower bound of the true norm, almost
    // always within a factor of 3. Every step is fixed, so the result is the same bits
    // everywhere. No number when rows() differs from columns(); 1.0 for 0 x 0; 0.0 for a
    // singular matrix (and for a negative count); NaN or 0.0 may come out of a matrix holding
    // infinities or NaNs. Costs one elimination and a few solves of one column.
    Number reciprocalCondition() const;

    // The element at (row, column), or no number when row is not in [0, rows()) or column is not
    // in [0, columns()) (tested in that order), or when the grid has no element there.
    Number getElementAtRow(int32_t row, int32_t column) const;

    // Stores value (0.0 when absent) at (row, column). Does nothing outside [0, rows()) x
    // [0, columns()) or where the grid has no element; never changes the length of a row.
    void setElementAtRow(int32_t row, int32_t column, Number value);

    // Sets the process's thread count: the most threads, the calling thread included, that one
    // operation may use. 1 (the default) keeps all work on the calling thread and starts no
    // thread; a count above 1 lets large operations share their work (small ones stay on the
    // calling thread at any count); 0 means every CPU this process may run on (its affinity mask,
    // so taskset and container CPU sets count); a negative count changes nothing, and a count
    // above 1024 means 1024. The results are the same bits at every count. The process starts
    // with the count that the environment variable VELKAR_NUM_THREADS gives when it holds a
    // positive integer or 0 (read once, on first use; anything else is ignored), else 1.
    // Threads are started on the first operation that uses them and then kept, sleeping while
    // idle; a child made by fork() starts its own. May be called while other threads compute:
    // each step of an operation already running (a file's read and then its parse; the copy, the
    // factorisation and the solve of solve()) never uses more threads than the count in force
    // when that step began, and a factorisation may use fewer once the count is lowered.
    static void setThreadCount(int32_t count);
    // The thread count in force (at least 1; a count set as 0 reads as the CPUs it stood for).
    static int32_t threadCount();
    // The name of the kernel set that runs the product, the determinant and the elimination:
    // "portable", "avx2" or "avx512", the widest this CPU and its operating system support,
    // unless the environment variable VELKAR_FORCE_ISA names another one the CPU can run. Chosen
    // once, on first use; a VELKAR_FORCE_ISA that names no set, or one this CPU cannot run, then
    // writes one line to stderr naming the set that runs instead. Every set gives the same bits.
    static const char* kernelSetName();

    // The live element grid, shared and not copied: changes made through it are changes of this
    // matrix (rows() and columns() stay as they are), and it outlives the matrix while held.
    // Null for a matrix made by init(). Safe to call from several threads at once.
    GridPtr matrix() const;
    // The row count given at construction.
    int32_t rows() const;
    // The column count given at construction.
    int32_t columns() const;

private:
    // The grid's place inside the matrix: a matrix and its grid are one allocation together with
    // their shared count, and matrix() hands the grid out under that count. get() is null for a
    // matrix made by init().
    class GridSlot {
    public:
        GridSlot(Grid&& grid, bool present) noexcept : grid_(std::move(grid)), present_(present) {}
        Grid* get() const noexcept { return present_ ? &grid_ : nullptr; }

    private:
        mutable Grid grid_;
        bool present_;
    };
    struct Made;

    Matrix(int32_t rows, int32_t columns, Grid&& grid, bool present) noexcept;
    // Wraps a finished grid in a new matrix without copying it; the caller gives up the grid.
    static MatrixPtr adopt(Grid&& grid, int32_t rows, int32_t columns);
    static MatrixPtr make(Grid&& grid, int32_t rows, int32_t columns, bool present);

    const int32_t rows_;
    const int32_t columns_;
    std::weak_ptr<Matrix> self_;  // this matrix's own count, which matrix() shares
    GridSlot grid_;
};

}  // namespace velkar
