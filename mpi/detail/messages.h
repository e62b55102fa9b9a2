// Messages of any size between the processes of a communicator: MPI counts are ints, so every
// transfer here goes in pieces of at most kPieceBytes.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Velkar/Matrix.h"

namespace velkar::mpi::detail {

// The largest piece one MPI call moves.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 28;

// Tags of the component's point-to-point messages.
enum Tag : int {
    kTagExchange = 0x5e10,
    kTagColumnSums,
    kTagScatter,
    kTagText,
};

int rankOf(MPI_Comm comm);
int sizeOf(MPI_Comm comm);

// Sends or receives size bytes at data, in pieces.
void sendBytes(MPI_Comm comm, const void* data, std::size_t size, int to, int tag);
void receiveBytes(MPI_Comm comm, void* data, std::size_t size, int from, int tag);
// Broadcasts size bytes at data from root, in pieces.
void broadcastBytes(MPI_Comm comm, void* data, std::size_t size, int root);

// One 64-bit value from every process, in rank order.
std::vector<int64_t> allGather(MPI_Comm comm, int64_t value);

// Every process sends sendSize(q) bytes, packed by pack(q, out), to each process q, and
// receives receiveSize(q) bytes from each q, handed to unpack(q, bytes): one pair of processes at
// a time (round d: to rank + d, from rank - d), so no more than one message to and one from each
// process is held at once. Both sides must agree on every size.
void exchange(MPI_Comm comm, const std::function<std::size_t(int)>& sendSize,
              const std::function<void(int, char*)>& pack,
              const std::function<std::size_t(int)>& receiveSize,
              const std::function<void(int, const char*)>& unpack);

// A TextError as bytes and back.
std::string encodeError(const Matrix::TextError& error);
Matrix::TextError decodeError(const std::string& bytes);

// Every process learns error of the lowest rank whose failed is true; false on every process
// when none failed.
bool agreeOnError(MPI_Comm comm, bool failed, Matrix::TextError& error);

// The row of m's grid, cut at columns and padded with 0.0 (a missing row reads as zeros), into
// out (columns doubles).
void copyRow(const Matrix& m, int32_t row, double* out);

}  // namespace velkar::mpi::detail
