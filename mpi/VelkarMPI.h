// VelkarMPI: Velkar matrices spread by rows over the processes of an MPI communicator, with every
// result the same bits as the one-process library's.
//
// A distributed matrix of rows x columns holds, on each process, one block of whole rows: the
// rows are split as evenly as they go, the first rows % size processes holding one row more, so
// a process may hold no row at all. Each result element is computed whole by the one process that
// owns it, in exactly the library's order: the product's running sums stay with their owners
// while B's rows come to them in ascending k, and a column's sum is passed from process to
// process in row order. Nothing is ever reduced across processes (MPI_Reduce may regroup a sum),
// so the bits do not depend on the process count, the panel width or the thread count.
//
// Every function here is collective: all processes of the communicator call it, in the same
// order, with the same arguments (their own blocks aside). Failures are quiet and the same on
// every process: no matrix (a null pointer) for shapes that do not fit, false and a TextError for
// reads and writes. The only exception is std::bad_alloc, thrown on the process that ran out of
// memory; the others then wait in the next collective call, so a program that catches it should
// end the job with MPI_Abort. Operations use the communicator for their own messages; a program
// must not have messages of its own in flight on it while one runs.
//
// The core library never depends on MPI: this component is its own library (libVelkarMPI) and
// header, built with the CMake option VELKAR_MPI.
#pragma once

#include <Velkar/Velkar.h>
#include <mpi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#define VELKAR_MPI_EXPORT __attribute__((visibility("default")))

namespace velkar::mpi {

// The rows [first, first + count) that process rank of size processes holds of a matrix of rows
// rows (a negative count reads as 0).
struct RowBlock {
    int32_t first = 0;
    int32_t count = 0;
};
VELKAR_MPI_EXPORT RowBlock rowBlockOf(int32_t rows, int size, int rank);

// How the product moves B.
struct ProductOptions {
    // The most rows of B sent in one broadcast (a panel); 0 chooses from memory: on one process
    // the whole of B in one step, else panels of at most 512 MiB, and never more than an eighth
    // of the memory available to each of the processes on a machine (a process holds up to three
    // panels at once). A panel never spans two owners, so there is at least one per process that
    // holds rows of B, and never holds more than 1 GiB (or one row).
    int32_t panelRows = 0;
    // Whether each panel's broadcast runs while this process multiplies by the panel before:
    // the product then runs on a thread started for it, and the calling thread, the only one
    // that calls MPI, drives the broadcast. Taken where MPI allows it: initialised with
    // MPI_Init_thread at MPI_THREAD_FUNNELED or above, and called on the main thread; else (and
    // when false) each panel is received before its product begins. The bits are the same.
    bool overlap = true;
};

// Writes the parts that the processes hold, one after another in rank order, to path with
// Matrix::writeText's guarantee: process 0 makes a new file beside path (".name.XXXXXXXXXXXX.tmp",
// O_EXCL, mode 0600), every process writes its part at its offset in it and flushes it (fsync),
// and when all have succeeded process 0 gives it the permission bits of the file it replaces
// (else 0666 less the umask; its owner and group where the system allows), renames it over path
// and flushes the directory; so path holds its old contents or the whole new text, never a part.
// A symbolic link at path is followed (its target replaced). A path that exists and is not a
// regular file (a device, a pipe) is written in place by process 0, the parts sent to it. Returns
// the same on every process: true, or false on any process's failure, the new file then removed
// and *error kind cannotWrite with the system's message. Every process must be able to open the
// new file: on a cluster, path lies on a file system that they share.
VELKAR_MPI_EXPORT bool writeParts(MPI_Comm comm, const std::string& path, std::string_view part,
                                  Matrix::TextError* error = nullptr);
// Writes the parts in rank order to the open descriptor fd of root (the others pass anything):
// root writes its own, then each other process's as it arrives. Returns the same on every
// process: false when a write failed (root then drops the rest, but still takes every part, so
// no process waits), *error kind cannotWrite with the system's message.
VELKAR_MPI_EXPORT bool writePartsToDescriptor(MPI_Comm comm, int fd, int root,
                                              std::string_view part,
                                              Matrix::TextError* error = nullptr);

class DistributedMatrix;
using DistributedMatrixPtr = std::shared_ptr<DistributedMatrix>;

class VELKAR_MPI_EXPORT DistributedMatrix {
public:
    // From a matrix that every process holds whole (the same on each): each keeps its own rows,
    // without communication. A null matrix counts as 0 x 0. Elements the grid lacks read as 0.0.
    static DistributedMatrixPtr fromWhole(MPI_Comm comm, const MatrixPtr& whole);
    // From a matrix held by root alone (the others pass anything, null included): root sends each
    // process its rows.
    static DistributedMatrixPtr scatter(MPI_Comm comm, const MatrixPtr& whole, int root);
    // From the blocks the processes already hold: local must be rowBlockOf(rows, size, rank).count
    // rows of columns columns on every process (missing elements read as 0.0); no matrix on every
    // process when any block has the wrong counts.
    static DistributedMatrixPtr fromBlocks(MPI_Comm comm, const MatrixPtr& local, int32_t rows,
                                           int32_t columns);

    // The whole matrix on root (rows() x columns(), a full grid), null on the other processes.
    MatrixPtr gather(int root) const;

    // The matrix that Matrix::readText(path, format, error) reads, bit for bit, read in parallel:
    // the file is cut into one piece per process, each beginning just after a line feed, every
    // process reads and parses its own piece (pread, so path must be a regular file that every
    // process can open: on a cluster, a shared file system), both on up to Matrix::threadCount()
    // threads, and the rows then move to their owners (those already there stay, uncopied). A path that is not a regular file (a pipe, a device) is read by process 0 and sent
    // out in pieces. On any fault there is no matrix on any process, and *error (when given) on
    // every process is exactly the error that Matrix::readText gives: the first fault in the file,
    // with its line, column and offset in the whole file.
    static DistributedMatrixPtr readText(MPI_Comm comm, const std::string& path,
                                         const Matrix::TextFormat& format,
                                         Matrix::TextError* error = nullptr);
    // The same for text held by root alone (the others pass anything): the matrix and errors of
    // Matrix::readTextFromString(text, format, error).
    static DistributedMatrixPtr readTextFromString(MPI_Comm comm, std::string_view text, int root,
                                                   const Matrix::TextFormat& format,
                                                   Matrix::TextError* error = nullptr);

    // Writes the text of gather(0)->toText(format), each process's rows as its part, with
    // writeParts; false and *error kind badFormat for an unsupported delimiter.
    bool writeText(const std::string& path, const Matrix::TextFormat& format,
                   Matrix::TextError* error = nullptr) const;
    // The same text to the open descriptor fd of root, with writePartsToDescriptor.
    bool writeTextToDescriptor(int fd, int root, const Matrix::TextFormat& format,
                               Matrix::TextError* error = nullptr) const;

    // this * other, element (i, j) the fold of Matrix::multiplyMatrix: from +0.0 over k
    // ascending, each product rounded, then added. B's rows go out in panels (a broadcast each)
    // in ascending k, and each process continues its own rows' folds with every panel
    // (Matrix::multiplyMatrixContinuing), so B is never whole on one process. The result is
    // distributed as this matrix. No matrix when the inner sizes differ or other is null or on
    // another number of processes.
    DistributedMatrixPtr multiplyMatrix(const DistributedMatrixPtr& other,
                                        const ProductOptions& options = {}) const;

    // The element-wise operations of Matrix on each process's block, so the same bits as
    // Matrix's; no matrix when the shapes differ (rows first, then columns) or other is null.
    DistributedMatrixPtr addMatrix(const DistributedMatrixPtr& other) const;
    DistributedMatrixPtr subtractMatrix(const DistributedMatrixPtr& other) const;
    DistributedMatrixPtr addScalar(Number scalar) const;
    DistributedMatrixPtr subtractScalar(Number scalar) const;
    DistributedMatrixPtr multiplyScalar(Number scalar) const;
    DistributedMatrixPtr divideScalar(Number scalar) const;
    DistributedMatrixPtr squareElements() const;

    // columns() x rows(), element (j, i) element (i, j); every process sends every other the part
    // of its rows that the other's rows of the result hold (an all-to-all exchange).
    DistributedMatrixPtr transpose() const;

    // One value per row, a rows() x 1 matrix distributed as this one: Matrix's sumRowAtIndex,
    // meanAtRowIndex and standardDevAtRowIndex of each row, computed by its owner.
    DistributedMatrixPtr sumRows() const;
    DistributedMatrixPtr meanRows() const;
    DistributedMatrixPtr standardDevRows() const;
    // One value per column, a 1 x columns() matrix on every process, the bits of Matrix's
    // sumColumnAtIndex, meanAtColumnIndex and standardDevAtColumnIndex: each column's running sum
    // starts at +0.0 on process 0 and is passed from process to process in row order, each adding
    // its rows (the deviations' squares likewise, after the mean has gone to every process).
    MatrixPtr sumColumns() const;
    MatrixPtr meanColumns() const;
    MatrixPtr standardDevColumns() const;

    MPI_Comm communicator() const { return comm_; }
    int32_t rows() const { return rows_; }
    int32_t columns() const { return columns_; }
    // This process's rows.
    RowBlock block() const { return block_; }
    // This process's rows as a block().count x columns() matrix.
    const MatrixPtr& local() const { return local_; }

private:
    friend class TextPieces;  // the reader, which hands over the blocks it has built

    DistributedMatrix(MPI_Comm comm, int32_t rows, int32_t columns, MatrixPtr local);
    static DistributedMatrixPtr make(MPI_Comm comm, int32_t rows, int32_t columns,
                                     MatrixPtr local);
    DistributedMatrixPtr elementwise(const DistributedMatrixPtr& other,
                                     MatrixPtr (Matrix::*op)(const MatrixPtr&) const) const;
    DistributedMatrixPtr withScalar(Number scalar, MatrixPtr (Matrix::*op)(Number) const) const;
    DistributedMatrixPtr perRow(Number (Matrix::*op)(int32_t) const) const;

    MPI_Comm comm_;
    int32_t rows_;
    int32_t columns_;
    RowBlock block_;
    MatrixPtr local_;
};

}  // namespace velkar::mpi
