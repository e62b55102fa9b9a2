// When an operation's work is worth sharing among threads: one table of hand-off thresholds, a row
// for each operation that shares its work. Not installed.
//
// A row gives the work one more thread must get to pay for being handed it (waking a sleeping
// worker, its caches filled anew, whatever it must redo, such as packing its own blocks), in
// nanoseconds of one thread's time, and what one unit of the operation's own measure of work
// (a multiply-add, an element, a byte) costs one thread, so that threadsFor is asked with the
// threshold in the operation's units (units()). The thresholds change the speed only, never a
// bit of any result. The unit costs are powers of two, so each threshold is a whole number of
// units. Each operation's driver takes its threshold as a parameter whose default is its row
// here; tests pass smaller ones to share small inputs.
//
// How a row is measured: bench/handoff_bench.cpp runs the operation with its threshold passed as
// nothing, so that it shares any work, each call after a pause in which the workers fall asleep,
// at sizes around the row, at 1, 2 and 5 threads. Where 2 threads first beat 1, the work (in the
// operation's units) halved is the threshold; the unit cost is the one-thread time there over the
// work, rounded to a power of two. The figures are in bench/NOTES.md.
#pragma once

namespace velkar::detail {

struct HandOff {
    double nanoseconds;         // one thread's time that one more thread must get
    double nanosecondsPerUnit;  // one unit of the operation's work on one thread
    constexpr double units() const noexcept { return nanoseconds / nanosecondsPerUnit; }
};

// The product, in multiply-adds (2^20): below it waking a worker and packing its own blocks of A
// and B cost more than its share. Measured by handoff_bench's product cases, n x n by n x n for n
// from 32 to 160: 2 threads are as fast as 1 at n = 128 (2^21 multiply-adds).
inline constexpr HandOff kProductHandOff{32768.0, 1.0 / 32};

// The elimination's factorisation, its solves and its inverse, in multiply-adds (2^21): far above
// a hand-off to the workers that spin between the loops of one factorisation, and about the cost
// of waking sleeping ones. The narrow trailing updates of the panels cost more per multiply-add
// than the product's. Measured by handoff_bench's factorisation cases, n from 64 to 384: 2
// threads first beat 1 between n = 192 and n = 256 (2.4 and 5.6 million multiply-adds).
inline constexpr HandOff kEliminationHandOff{262144.0, 1.0 / 8};

// A level of the determinant's and the inverse's subset program, in multiply-adds (2^16):
// determinants of matrices below 17 x 17 never share a level. Measured by handoff_bench's levels
// cases, n from 12 to 18: 2 threads are as fast as 1 at n = 16, whose largest level is about
// 2^17 multiply-adds, and faster from n = 17 on.
inline constexpr HandOff kLevelHandOff{16384.0, 1.0 / 4};

// Result rows built on several threads (element-wise results, reshaping, the factors' copy), in
// elements written plus a row's allocation (2^17): what waking sleeping workers costs, measured
// against filling fresh rows on the calling thread by bench/elementwise_bench.cpp's sums.
inline constexpr HandOff kRowsHandOff{131072.0, 1.0};

// The text loaders, in bytes of text (2^16). Measured by handoff_bench's textRead cases (the
// loader's parse of 100 values a line), 16 KiB to 4 MiB: 2 threads first beat 1 between 64 KiB
// and 128 KiB.
inline constexpr HandOff kTextReadHandOff{131072.0, 2.0};

// The text writer, in values formatted (2^10): a value's shortest text takes some 70 ns.
// Measured by handoff_bench's textWrite cases (100 values a row), 256 to 65536 values: 2 threads
// first beat 1 between 1024 and 2048 values.
inline constexpr HandOff kTextWriteHandOff{65536.0, 64.0};

}  // namespace velkar::detail
