/*
 * Cuts transfers into pieces whose lengths fit MPI's int counts, and builds on them an all-to-all
 * exchange and a shared failure report. The number of pieces follows from the size alone, so
 * sender and receiver must pass the same size, and a size of 0 sends no message. A failure travels
 * as one flat string: agreeOnError picks a process, encodes its error there, broadcasts the bytes
 * and decodes them on every process. The collective helpers must be reached by all processes of
 * the communicator in the same order.
 */
#include "mpi/detail/messages.h"

#include <algorithm>
#include <cstring>

namespace velkar::mpi::detail {

int rankOf(MPI_Comm comm) {
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    return rank;
}

int sizeOf(MPI_Comm comm) {
    int size = 1;
    MPI_Comm_size(comm, &size);
    return size;
}

namespace {

// The length of the piece that starts at done: 600 MiB goes as 256, 256 and 88 MiB. The loops keep
// done below size, so the unsigned difference cannot wrap and no piece is empty.
int pieceOf(std::size_t size, std::size_t done) {
    return static_cast<int>(std::min(kPieceBytes, size - done));
}

}  // namespace

void sendBytes(MPI_Comm comm, const void* data, std::size_t size, int to, int tag) {
    const char* bytes = static_cast<const char*>(data);
    for (std::size_t done = 0; done < size; done += kPieceBytes)
        MPI_Send(bytes + done, pieceOf(size, done), MPI_BYTE, to, tag, comm);
}

// The pieces share one tag; MPI keeps messages between two processes in the order sent, so each
// piece lands at its own offset.
void receiveBytes(MPI_Comm comm, void* data, std::size_t size, int from, int tag) {
    char* bytes = static_cast<char*>(data);
    for (std::size_t done = 0; done < size; done += kPieceBytes)
        MPI_Recv(bytes + done, pieceOf(size, done), MPI_BYTE, from, tag, comm, MPI_STATUS_IGNORE);
}

void broadcastBytes(MPI_Comm comm, void* data, std::size_t size, int root) {
    char* bytes = static_cast<char*>(data);
    for (std::size_t done = 0; done < size; done += kPieceBytes)
        MPI_Bcast(bytes + done, pieceOf(size, done), MPI_BYTE, root, comm);
}

std::vector<int64_t> allGather(MPI_Comm comm, int64_t value) {
    std::vector<int64_t> values(static_cast<std::size_t>(sizeOf(comm)));
    MPI_Allgather(&value, 1, MPI_INT64_T, values.data(), 1, MPI_INT64_T, comm);
    return values;
}

void exchange(MPI_Comm comm, const std::function<std::size_t(int)>& sendSize,
              const std::function<void(int, char*)>& pack,
              const std::function<std::size_t(int)>& receiveSize,
              const std::function<void(int, const char*)>& unpack) {
    const int size = sizeOf(comm);
    const int rank = rankOf(comm);
    std::vector<char> out, in;
    for (int d = 0; d < size; ++d) {
        // With 4 processes, process 1 sends to 2 and receives from 0 in round 1, and sends to 0
        // and receives from 2 in round 3. Adding size keeps the remainder from going negative;
        // round 0 is the process's own part.
        const int to = (rank + d) % size;
        const int from = (rank - d + size) % size;
        const std::size_t sending = sendSize(to);
        const std::size_t receiving = receiveSize(from);
        out.resize(sending);
        in.resize(receiving);
        if (sending > 0) pack(to, out.data());
        if (to == rank) {
            if (sending > 0) std::memcpy(in.data(), out.data(), sending);
        } else {
            // Each message goes in as many pieces as its own size needs, so both sides agree.
            std::vector<MPI_Request> requests;
            // Receives are posted first and nothing here blocks, so processes that all send at
            // once cannot wait on each other in a circle.
            for (std::size_t done = 0; done < receiving; done += kPieceBytes)
                MPI_Irecv(in.data() + done, pieceOf(receiving, done), MPI_BYTE, from,
                          kTagExchange, comm, &requests.emplace_back());
            for (std::size_t done = 0; done < sending; done += kPieceBytes)
                MPI_Isend(out.data() + done, pieceOf(sending, done), MPI_BYTE, to, kTagExchange,
                          comm, &requests.emplace_back());
            // Both buffers are resized in the next round, so every request on them must have ended
            // by here.
            MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
        }
        if (receiving > 0) unpack(from, in.data());
    }
}

namespace {

// The bytes keep the machine's own integer layout, so the processes must share it.
void put(std::string& out, int64_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void put(std::string& out, const std::string& text) {
    put(out, static_cast<int64_t>(text.size()));
    out.append(text);
}

// A read past the end gives 0 but still advances at, so later reads of a short string give 0 or
// empty text too.
int64_t take(const std::string& in, std::size_t& at) {
    int64_t value = 0;
    if (at + sizeof value <= in.size()) std::memcpy(&value, in.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

std::string takeText(const std::string& in, std::size_t& at) {
    const auto length = static_cast<std::size_t>(std::max<int64_t>(take(in, at), 0));
    std::string text = at <= in.size() ? in.substr(at, length) : std::string();
    at += length;
    return text;
}

}  // namespace

std::string encodeError(const Matrix::TextError& error) {
    std::string out;
    put(out, static_cast<int64_t>(error.kind));
    put(out, error.message);
    put(out, error.line);
    put(out, error.column);
    put(out, error.offset);
    put(out, error.field);
    put(out, error.text);
    put(out, error.expected);
    put(out, error.found);
    put(out, error.dataRows);
    put(out, error.lineText);
    return out;
}

// Fields carry no names, so they must be taken in exactly the order encodeError puts them.
Matrix::TextError decodeError(const std::string& bytes) {
    Matrix::TextError error;
    std::size_t at = 0;
    error.kind = static_cast<Matrix::TextError::Kind>(take(bytes, at));
    error.message = takeText(bytes, at);
    error.line = take(bytes, at);
    error.column = take(bytes, at);
    error.offset = take(bytes, at);
    error.field = take(bytes, at);
    error.text = takeText(bytes, at);
    error.expected = take(bytes, at);
    error.found = take(bytes, at);
    error.dataRows = take(bytes, at);
    error.lineText = takeText(bytes, at);
    return error;
}

bool agreeOnError(MPI_Comm comm, bool failed, Matrix::TextError& error) {
    const int size = sizeOf(comm);
    // A process without a failure offers size, which no rank equals: of 4 processes where 1 and 3
    // fail, the minimum of 4, 1, 4, 3 is 1.
    int first = failed ? rankOf(comm) : size;
    MPI_Allreduce(MPI_IN_PLACE, &first, 1, MPI_INT, MPI_MIN, comm);
    if (first == size) return false;
    std::string bytes = first == rankOf(comm) ? encodeError(error) : std::string();
    int64_t length = static_cast<int64_t>(bytes.size());
    MPI_Bcast(&length, 1, MPI_INT64_T, first, comm);
    bytes.resize(static_cast<std::size_t>(length));
    broadcastBytes(comm, bytes.data(), bytes.size(), first);
    // This replaces the error on processes that failed with a higher rank too; when none failed,
    // error is left untouched.
    error = decodeError(bytes);
    return true;
}

void copyRow(const Matrix& m, int32_t row, double* out) {
    const auto columns = static_cast<std::size_t>(std::max(m.columns(), 0));
    const GridPtr grid = m.matrix();
    std::size_t present = 0;
    if (grid && row >= 0 && static_cast<std::size_t>(row) < grid->size()) {
        const Row& values = (*grid)[static_cast<std::size_t>(row)];
        present = std::min(values.size(), columns);
        std::copy_n(values.data(), present, out);
    }
    // A row of 2 values in a matrix of 4 columns gets two zeros here; a missing row has present 0
    // and gets four.
    std::fill(out + present, out + columns, 0.0);
}

}  // namespace velkar::mpi::detail
