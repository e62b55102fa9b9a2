// When an operation's work is worth sharing among threads: one table of hand-off thresholds, a row
// for each operation that shares its work. Not installed.
//
// A row gives the work one more thread must get to pay for being handed it (waking a sleeping
// worker, its caches filled anew, whatever it must redo, such as packing its own blocks), in
// nanoseconds of one thread's time, and what one unit of the operation's own measure of work
// (a multiply-add, an element, a byte) costs one thread, so that threadsFor is asked with the
// threshold in the operation's units (units()). The thresholds change the speed only, never a
// bit of any result. The unit costs are powers of two, so each threshold is a whole number of
// units.
#pragma once

namespace velkar::detail {

struct HandOff {
    double nanoseconds;         // one thread's time that one more thread must get
    double nanosecondsPerUnit;  // one unit of the operation's work on one thread
    constexpr double units() const noexcept { return nanoseconds / nanosecondsPerUnit; }
};

// The product, in multiply-adds (2^20): below it waking a worker and packing its own blocks of A
// and B cost more than its share. Set with the pool; bench/threads_bench.cpp times the product
// at one thread and at every CPU, the way to check it.
inline constexpr HandOff kProductHandOff{32768.0, 1.0 / 32};

// The elimination's factorisation, its solves and its inverse, in multiply-adds (2^21): far above
// a hand-off to the workers that spin between the loops of one factorisation, and about the cost
// of waking sleeping ones; a factorisation thus shares its work from n of about 300 on. The
// narrow trailing updates of the panels cost more per multiply-add than the product's.
inline constexpr HandOff kEliminationHandOff{262144.0, 1.0 / 8};

// A level of the determinant's and the inverse's subset program, in multiply-adds (2^16, some
// 20 us): determinants of matrices below 17 x 17 never share a level; the threaded sizes of
// bench/determinant_bench.cpp time the sizes around it.
inline constexpr HandOff kLevelHandOff{16384.0, 1.0 / 4};

// Result rows built on several threads (element-wise results, reshaping, the factors' copy), in
// elements written plus a row's allocation (2^17): what waking sleeping workers costs, measured
// against filling fresh rows on the calling thread.
inline constexpr HandOff kRowsHandOff{131072.0, 1.0};

// The text loaders, in bytes of text (2^20): a thread's share then takes milliseconds, far more
// than handing it over.
inline constexpr HandOff kTextReadHandOff{2097152.0, 2.0};

// The text writer, in values formatted (2^14): a value's shortest text takes tens of
// nanoseconds. Not measured apart; set with the writer.
inline constexpr HandOff kTextWriteHandOff{524288.0, 32.0};

}  // namespace velkar::detail
