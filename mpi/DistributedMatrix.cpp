// The distributed matrix: its layout, moving whole matrices in and out, the product, the
// element-wise operations, the transpose and the statistics.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mpi/VelkarMPI.h"
#include "mpi/detail/messages.h"

namespace velkar::mpi {

using detail::rankOf;
using detail::sizeOf;

RowBlock rowBlockOf(int32_t rows, int size, int rank) {
    const int64_t n = std::max(rows, 0);
    const int64_t processes = std::max(size, 1);
    const int64_t base = n / processes;
    const int64_t extra = n % processes;
    const int64_t r = std::clamp<int64_t>(rank, 0, processes - 1);
    RowBlock block;
    block.first = static_cast<int32_t>(r * base + std::min(r, extra));
    block.count = static_cast<int32_t>(base + (r < extra ? 1 : 0));
    return block;
}

namespace {

std::size_t extent(int32_t count) {
    return static_cast<std::size_t>(std::max(count, 0));
}

// A count x columns matrix of zeros, its grid filled in place by fill(row index, row data).
template <class Fill>
MatrixPtr filledMatrix(int32_t count, int32_t columns, const Fill& fill) {
    MatrixPtr m = Matrix::initWithValue(0.0, count, columns);
    if (const GridPtr grid = m->matrix())
        for (std::size_t r = 0; r < grid->size(); ++r)
            fill(r, (*grid)[r].data());
    return m;
}

// Rows [first, first + count) of m, columns() wide, missing elements as 0.0.
MatrixPtr rowsOf(const Matrix& m, int32_t first, int32_t count, int32_t columns) {
    return filledMatrix(count, columns, [&](std::size_t r, double* out) {
        detail::copyRow(m, first + static_cast<int32_t>(r), out);
    });
}

// The rows of m packed one after another, columns doubles each.
std::vector<double> packed(const Matrix& m, int32_t first, int32_t count, int32_t columns) {
    std::vector<double> out(extent(count) * extent(columns));
    for (int32_t r = 0; r < count; ++r)
        detail::copyRow(m, first + r, out.data() + extent(r) * extent(columns));
    return out;
}

MatrixPtr unpacked(const double* data, int32_t count, int32_t columns) {
    return filledMatrix(count, columns, [&](std::size_t r, double* out) {
        std::copy_n(data + r * extent(columns), extent(columns), out);
    });
}

// The memory this process may still take, in bytes; 0 when unknown.
double availableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    double kilobytes = 0.0;
    while (meminfo >> key >> kilobytes >> unit)
        if (key == "MemAvailable:") return kilobytes * 1024.0;
    return 0.0;
}

}  // namespace

DistributedMatrix::DistributedMatrix(MPI_Comm comm, int32_t rows, int32_t columns, MatrixPtr local)
    : comm_(comm),
      rows_(std::max(rows, 0)),
      columns_(std::max(columns, 0)),
      block_(rowBlockOf(rows, sizeOf(comm), rankOf(comm))),
      local_(std::move(local)) {}

DistributedMatrixPtr DistributedMatrix::make(MPI_Comm comm, int32_t rows, int32_t columns,
                                             MatrixPtr local) {
    return DistributedMatrixPtr(new DistributedMatrix(comm, rows, columns, std::move(local)));
}

DistributedMatrixPtr DistributedMatrix::fromWhole(MPI_Comm comm, const MatrixPtr& whole) {
    const int32_t rows = whole ? std::max(whole->rows(), 0) : 0;
    const int32_t columns = whole ? std::max(whole->columns(), 0) : 0;
    const RowBlock block = rowBlockOf(rows, sizeOf(comm), rankOf(comm));
    MatrixPtr local = whole ? rowsOf(*whole, block.first, block.count, columns)
                            : Matrix::initWithValue(0.0, 0, 0);
    return make(comm, rows, columns, std::move(local));
}

DistributedMatrixPtr DistributedMatrix::scatter(MPI_Comm comm, const MatrixPtr& whole, int root) {
    const int rank = rankOf(comm);
    const int size = sizeOf(comm);
    int32_t shape[2] = {0, 0};
    if (rank == root && whole) {
        shape[0] = std::max(whole->rows(), 0);
        shape[1] = std::max(whole->columns(), 0);
    }
    MPI_Bcast(shape, 2, MPI_INT32_T, root, comm);
    const RowBlock mine = rowBlockOf(shape[0], size, rank);
    if (rank == root) {
        for (int q = 0; q < size; ++q) {
            if (q == root) continue;
            const RowBlock block = rowBlockOf(shape[0], size, q);
            const std::vector<double> data = packed(*whole, block.first, block.count, shape[1]);
            detail::sendBytes(comm, data.data(), data.size() * sizeof(double), q,
                              detail::kTagScatter);
        }
        return make(comm, shape[0], shape[1], rowsOf(*whole, mine.first, mine.count, shape[1]));
    }
    std::vector<double> data(extent(mine.count) * extent(shape[1]));
    detail::receiveBytes(comm, data.data(), data.size() * sizeof(double), root,
                         detail::kTagScatter);
    return make(comm, shape[0], shape[1], unpacked(data.data(), mine.count, shape[1]));
}

DistributedMatrixPtr DistributedMatrix::fromBlocks(MPI_Comm comm, const MatrixPtr& local,
                                                   int32_t rows, int32_t columns) {
    const RowBlock block = rowBlockOf(rows, sizeOf(comm), rankOf(comm));
    int fits = local && rows >= 0 && columns >= 0 && local->rows() == block.count &&
               local->columns() == columns;
    MPI_Allreduce(MPI_IN_PLACE, &fits, 1, MPI_INT, MPI_MIN, comm);
    if (!fits) return nullptr;
    return make(comm, rows, columns, rowsOf(*local, 0, block.count, columns));
}

MatrixPtr DistributedMatrix::gather(int root) const {
    const int rank = rankOf(comm_);
    const int size = sizeOf(comm_);
    if (rank != root) {
        const std::vector<double> data = packed(*local_, 0, block_.count, columns_);
        detail::sendBytes(comm_, data.data(), data.size() * sizeof(double), root,
                          detail::kTagScatter);
        return nullptr;
    }
    MatrixPtr whole = Matrix::initWithValue(0.0, rows_, columns_);
    const GridPtr grid = whole->matrix();
    std::vector<double> data;
    for (int q = 0; q < size; ++q) {
        const RowBlock block = rowBlockOf(rows_, size, q);
        if (q == root) {
            for (int32_t r = 0; r < block.count; ++r)
                detail::copyRow(*local_, r, (*grid)[extent(block.first + r)].data());
            continue;
        }
        data.resize(extent(block.count) * extent(columns_));
        detail::receiveBytes(comm_, data.data(), data.size() * sizeof(double), q,
                             detail::kTagScatter);
        for (int32_t r = 0; r < block.count; ++r)
            std::copy_n(data.data() + extent(r) * extent(columns_), extent(columns_),
                        (*grid)[extent(block.first + r)].data());
    }
    return whole;
}

// ---------------------------------------------------------------------------------------------
// The product

namespace {

// One panel of B: rows [first, first + count) of the whole B, all held by process owner.
struct Panel {
    int owner;
    int32_t first;
    int32_t count;
};

// The contiguous block that panels travel in, mapped once at the largest panel's size and never
// zeroed: its pages are first touched by whatever fills them (the owner's copy or the broadcast),
// so that no panel pays for zeroing the block or for moving it into a larger one. (Asking for
// huge pages made the product slower.)
class Staging {
public:
    explicit Staging(std::size_t doubles) : bytes_(doubles * sizeof(double)) {
        if (bytes_ == 0) return;
        void* p =
            ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<double*>(p);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        if (data_ != nullptr) ::munmap(data_, bytes_);
    }

    double* data() const { return data_; }

private:
    std::size_t bytes_;
    double* data_ = nullptr;
};

// Rows of B on their way from one process to all. The broadcast moves them as one contiguous
// block (staging, which the transfers share: one is in flight at a time), which MPI moves between
// the processes of one machine in a single copy and with a few calls to make progress, where rows
// laid out apart go in small pieces, each waiting for a call of its own on both sides. Once the
// block has arrived its rows are copied into the panel's matrix.
class PanelTransfer {
public:
    // Starts the broadcast of panel from its owner, which first copies its rows (held from row
    // ownedFirst on, in local) into staging. With needRows false the panel's matrix is left
    // unfilled (the owner that multiplies by its own block as it is).
    void start(MPI_Comm comm, const Panel& panel, int32_t columns, const Matrix& local,
               int32_t ownedFirst, const Staging& staging, bool needRows) {
        if (needRows && !(rows_ && rows_->rows() == panel.count && rows_->columns() == columns))
            rows_ = Matrix::initWithValue(0.0, panel.count, columns);
        const std::size_t width = extent(columns);
        if (sizeOf(comm) == 1) {  // no one to send to
            if (needRows)
                for (int32_t r = 0; r < panel.count; ++r)
                    detail::copyRow(local, panel.first - ownedFirst + r,
                                    (*rows_->matrix())[extent(r)].data());
            return;
        }
        if (rankOf(comm) == panel.owner)
            for (int32_t r = 0; r < panel.count; ++r)
                detail::copyRow(local, panel.first - ownedFirst + r,
                                staging.data() + extent(r) * width);
        // At most 1 GiB (the caller's cut), so the count fits an int.
        MPI_Ibcast(staging.data(), static_cast<int>(extent(panel.count) * width), MPI_DOUBLE,
                   panel.owner, comm, &request_);
        staging_ = needRows ? staging.data() : nullptr;
        columns_ = width;
    }

    // Whether the broadcast has ended, its rows then in the panel's matrix; it makes progress on
    // every call.
    bool arrived() {
        if (request_ == MPI_REQUEST_NULL) return true;
        int done = 0;
        MPI_Test(&request_, &done, MPI_STATUS_IGNORE);
        if (done != 0) unstage();
        return done != 0;
    }

    void wait() {
        if (request_ == MPI_REQUEST_NULL) return;
        MPI_Wait(&request_, MPI_STATUS_IGNORE);
        unstage();
    }

    const MatrixPtr& rows() const { return rows_; }

    PanelTransfer() = default;
    PanelTransfer(const PanelTransfer&) = delete;
    PanelTransfer& operator=(const PanelTransfer&) = delete;
    ~PanelTransfer() {
        if (request_ != MPI_REQUEST_NULL) MPI_Wait(&request_, MPI_STATUS_IGNORE);
    }

private:
    void unstage() {
        if (staging_ == nullptr) return;
        const GridPtr grid = rows_->matrix();
        for (std::size_t r = 0; r < grid->size(); ++r)
            std::copy_n(staging_ + r * columns_, columns_, (*grid)[r].data());
        staging_ = nullptr;
    }

    MatrixPtr rows_;
    const double* staging_ = nullptr;  // set while rows are on their way
    std::size_t columns_ = 0;
    MPI_Request request_ = MPI_REQUEST_NULL;
};

// The processes of this communicator on this process's machine (those that share its memory).
int processesOnMachine(MPI_Comm comm) {
    MPI_Comm local = MPI_COMM_NULL;
    MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local);
    if (local == MPI_COMM_NULL) return 1;
    const int count = sizeOf(local);
    MPI_Comm_free(&local);
    return std::max(count, 1);
}

// The thread that multiplies panel after panel while the calling thread drives MPI, one for the
// whole product: with a thread of its own for each panel, the memory that each panel's product
// freed went back to the system, and the next panel's C faulted in all its pages again.
class PanelWorker {
public:
    // Throws std::system_error when no thread is to be had.
    PanelWorker() : thread_([this] { serve(); }) {}
    PanelWorker(const PanelWorker&) = delete;
    PanelWorker& operator=(const PanelWorker&) = delete;
    ~PanelWorker() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Runs job on the worker; done() turns true when it has ended.
    void start(std::function<void()> job) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
            failure_ = nullptr;
            done_.store(false, std::memory_order_relaxed);
        }
        wake_.notify_all();
    }

    bool done() const { return done_.load(std::memory_order_acquire); }

    // Waits for the job to end and rethrows what it threw.
    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [&] { return !job_; });
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || job_; });
            if (!job_) return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                job_();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            job_ = nullptr;
            done_.store(true, std::memory_order_release);
            ended_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, ended_;
    std::function<void()> job_;  // set while a job is waiting or running
    std::exception_ptr failure_;
    std::atomic<bool> done_{true};
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// Whether this thread may hand the product to another thread while it alone drives MPI.
bool mayOverlap() {
    int level = MPI_THREAD_SINGLE, main = 0;
    MPI_Query_thread(&level);
    MPI_Is_thread_main(&main);
    return level >= MPI_THREAD_FUNNELED && main != 0;
}

}  // namespace

DistributedMatrixPtr DistributedMatrix::multiplyMatrix(const DistributedMatrixPtr& other,
                                                       const ProductOptions& options) const {
    if (!other || columns_ != other->rows_ || sizeOf(comm_) != sizeOf(other->comm_))
        return nullptr;
    const int size = sizeOf(comm_);
    const int rank = rankOf(comm_);
    const int32_t n = other->columns_;

    // The panel width, the same on every process, unless the caller chose. One process sends
    // nothing and takes its block whole. Otherwise each process holds three panels at a time
    // (two on their way or in use, and the block a broadcast moves), so a panel takes at most
    // 512 MiB and an eighth of the memory available to this process's share of its machine.
    // Every panel costs a copy of this process's C (each continued product is a new matrix) and
    // a wait for its owner, so the widest panels that fit are the fastest.
    int64_t width = options.panelRows;
    if (width <= 0 && size == 1) {
        width = std::max(other->rows_, 1);
    } else if (width <= 0) {
        constexpr double kMaxPanelBytes = 512.0 * 1024 * 1024;
        const double available = availableMemory() / static_cast<double>(processesOnMachine(comm_));
        const double budget = available > 0.0 ? std::min(kMaxPanelBytes, available / 8.0)
                                              : kMaxPanelBytes;
        const double rowBytes = std::max(1.0, 8.0 * static_cast<double>(n));
        width = static_cast<int64_t>(std::clamp(budget / rowBytes, 1.0, 2147483647.0));
        MPI_Allreduce(MPI_IN_PLACE, &width, 1, MPI_INT64_T, MPI_MIN, comm_);
    }
    // One broadcast moves at most 1 GiB, which every MPI moves whole.
    constexpr int64_t kMaxBroadcastBytes = int64_t{1} << 30;
    if (size > 1)
        width = std::min<int64_t>(
            width, std::max<int64_t>(1, kMaxBroadcastBytes / std::max<int64_t>(8, 8 * int64_t{n})));
    // The panels in ascending k; a panel never spans two owners.
    std::vector<Panel> panels;
    for (int q = 0; q < size; ++q) {
        const RowBlock owned = rowBlockOf(other->rows_, size, q);
        const int64_t end = int64_t{owned.first} + owned.count;
        for (int64_t k0 = owned.first; k0 < end; k0 += width)
            panels.push_back({q, static_cast<int32_t>(k0),
                              static_cast<int32_t>(std::min(width, end - k0))});
    }
    // Every process but the first panel's owner waits for that panel before it can start, so
    // the first panel goes out narrow (an eighth of it) when panels overlap: the rest of it is
    // then on its way while the narrow part is multiplied.
    if (options.panelRows <= 0 && options.overlap && size > 1 && !panels.empty() &&
        panels.front().count >= 64) {
        const Panel whole = panels.front();
        const int32_t narrow = whole.count / 8;
        panels.front().count = narrow;
        panels.insert(panels.begin() + 1,
                      {whole.owner, whole.first + narrow, whole.count - narrow});
    }
    bool overlap = options.overlap && panels.size() > 1 && mayOverlap();

    // Each element's sum starts at +0.0 (a null partial) and is continued by every panel of B,
    // in ascending k. While this process multiplies by one panel, the next one is on its way
    // into the other transfer's matrix: the product runs on a thread of its own, and this
    // thread, the only one that calls MPI, drives the broadcast.
    MatrixPtr c;
    const auto continueWith = [&](const Panel& panel, const MatrixPtr& rows) {
        if (block_.count == 0 || n == 0) return;
        // The owner's whole block, and A's whole rows, serve as they are.
        const RowBlock owned = rowBlockOf(other->rows_, size, panel.owner);
        const bool wholeBlock = rank == panel.owner && panel.count == owned.count;
        const MatrixPtr& b = wholeBlock ? other->local_ : rows;
        const MatrixPtr a =
            panel.count == columns_
                ? local_
                : local_->getSubMatrixFromRow(0, block_.count, panel.first,
                                              panel.first + panel.count);
        c = a->multiplyMatrixContinuing(b, c);
    };
    int32_t widest = 0;
    for (const Panel& panel : panels)
        widest = std::max(widest, panel.count);
    const Staging staging(size > 1 ? extent(widest) * extent(n) : 0);
    PanelTransfer transfers[2];
    std::optional<PanelWorker> worker;  // made at the first panel that overlaps
    const auto startTransfer = [&](std::size_t p) {
        const Panel& panel = panels[p];
        const RowBlock owned = rowBlockOf(other->rows_, size, panel.owner);
        const bool wholeBlock = rank == panel.owner && panel.count == owned.count;
        transfers[p % 2].start(comm_, panel, n, *other->local_, owned.first, staging, !wholeBlock);
    };
    if (!panels.empty()) startTransfer(0);
    for (std::size_t p = 0; p < panels.size(); ++p) {
        PanelTransfer& current = transfers[p % 2];
        current.wait();
        const bool next = p + 1 < panels.size();
        if (!overlap) {
            continueWith(panels[p], current.rows());
            if (next) startTransfer(p + 1);
            continue;
        }
        if (!worker) {
            try {
                worker.emplace();
            } catch (const std::system_error&) {  // no thread to be had: one after the other
                overlap = false;
                continueWith(panels[p], current.rows());
                if (next) startTransfer(p + 1);
                continue;
            }
        }
        worker->start([&, p] { continueWith(panels[p], current.rows()); });
        std::exception_ptr sending;
        try {
            if (next) {
                startTransfer(p + 1);
                PanelTransfer& coming = transfers[(p + 1) % 2];
                // Pauses that grow from 50 us to 1 ms: the first calls catch a panel that
                // comes at once, and a long wait (the owner still busy with the panel before)
                // wakes this thread, and takes a CPU from the product, no more than 1000 times a
                // second.
                auto pause = std::chrono::microseconds(50);
                while (!worker->done() && !coming.arrived()) {
                    std::this_thread::sleep_for(pause);
                    pause = std::min(2 * pause, std::chrono::microseconds(1000));
                }
            }
        } catch (...) {
            sending = std::current_exception();
        }
        worker->finish();
        if (sending) std::rethrow_exception(sending);
    }
    if (!c) c = Matrix::initWithValue(0.0, block_.count, n);
    return make(comm_, rows_, n, std::move(c));
}

// ---------------------------------------------------------------------------------------------
// Element-wise operations

DistributedMatrixPtr DistributedMatrix::elementwise(
    const DistributedMatrixPtr& other, MatrixPtr (Matrix::*op)(const MatrixPtr&) const) const {
    if (!other || rows_ != other->rows_ || columns_ != other->columns_ ||
        sizeOf(comm_) != sizeOf(other->comm_))
        return nullptr;
    return make(comm_, rows_, columns_, (local_.get()->*op)(other->local_));
}

DistributedMatrixPtr DistributedMatrix::withScalar(Number scalar,
                                                   MatrixPtr (Matrix::*op)(Number) const) const {
    return make(comm_, rows_, columns_, (local_.get()->*op)(scalar));
}

DistributedMatrixPtr DistributedMatrix::addMatrix(const DistributedMatrixPtr& other) const {
    return elementwise(other, &Matrix::addMatrix);
}

DistributedMatrixPtr DistributedMatrix::subtractMatrix(const DistributedMatrixPtr& other) const {
    return elementwise(other, &Matrix::subtractMatrix);
}

DistributedMatrixPtr DistributedMatrix::addScalar(Number scalar) const {
    return withScalar(scalar, &Matrix::addScalar);
}

DistributedMatrixPtr DistributedMatrix::subtractScalar(Number scalar) const {
    return withScalar(scalar, &Matrix::subtractScalar);
}

DistributedMatrixPtr DistributedMatrix::multiplyScalar(Number scalar) const {
    return withScalar(scalar, &Matrix::multiplyScalar);
}

DistributedMatrixPtr DistributedMatrix::divideScalar(Number scalar) const {
    return withScalar(scalar, &Matrix::divideScalar);
}

DistributedMatrixPtr DistributedMatrix::squareElements() const {
    return make(comm_, rows_, columns_, local_->squareElements());
}

// ---------------------------------------------------------------------------------------------
// The transpose

DistributedMatrixPtr DistributedMatrix::transpose() const {
    const int size = sizeOf(comm_);
    const int rank = rankOf(comm_);
    // This process's rows of the result are the columns `mine` of this matrix.
    const RowBlock mine = rowBlockOf(columns_, size, rank);
    MatrixPtr result = Matrix::initWithValue(0.0, mine.count, rows_);
    const GridPtr grid = result->matrix();
    const GridPtr source = local_->matrix();
    detail::exchange(
        comm_,
        [&](int q) {
            return extent(block_.count) * extent(rowBlockOf(columns_, size, q).count) *
                   sizeof(double);
        },
        [&](int q, char* bytes) {
            // Element (i, first + j) of this block goes to position j * count + i.
            const RowBlock theirs = rowBlockOf(columns_, size, q);
            auto* out = reinterpret_cast<double*>(bytes);
            const std::size_t count = extent(block_.count);
            for (std::size_t i = 0; i < count; ++i) {
                const Row* row = source && i < source->size() ? &(*source)[i] : nullptr;
                for (std::size_t j = 0; j < extent(theirs.count); ++j) {
                    const std::size_t column = extent(theirs.first) + j;
                    out[j * count + i] = row && column < row->size() ? (*row)[column] : 0.0;
                }
            }
        },
        [&](int q) {
            return extent(rowBlockOf(rows_, size, q).count) * extent(mine.count) * sizeof(double);
        },
        [&](int q, const char* bytes) {
            const RowBlock theirs = rowBlockOf(rows_, size, q);
            const auto* in = reinterpret_cast<const double*>(bytes);
            const std::size_t count = extent(theirs.count);
            for (std::size_t j = 0; j < extent(mine.count); ++j)
                std::copy_n(in + j * count, count, (*grid)[j].data() + extent(theirs.first));
        });
    return make(comm_, columns_, rows_, std::move(result));
}

// ---------------------------------------------------------------------------------------------
// Statistics

DistributedMatrixPtr DistributedMatrix::perRow(Number (Matrix::*op)(int32_t) const) const {
    MatrixPtr values = filledMatrix(block_.count, 1, [&](std::size_t r, double* out) {
        *out = (local_.get()->*op)(static_cast<int32_t>(r)).value_or(0.0);
    });
    return make(comm_, rows_, 1, std::move(values));
}

DistributedMatrixPtr DistributedMatrix::sumRows() const {
    return perRow(&Matrix::sumRowAtIndex);
}

DistributedMatrixPtr DistributedMatrix::meanRows() const {
    return perRow(&Matrix::meanAtRowIndex);
}

DistributedMatrixPtr DistributedMatrix::standardDevRows() const {
    return perRow(&Matrix::standardDevAtRowIndex);
}

namespace {

// The fold of term(x) over the elements x of column `column` of the rows of grid, continued from
// s: written as the library writes its own column fold (one accumulator per column, the rows in
// turn), so that the compiler orders each addition's operands as it does there, which decides
// which NaN comes out when two meet.
template <class Term>
double foldColumn(const Grid* grid, std::size_t rows, std::size_t column, double s, Term term) {
    const std::size_t present = grid == nullptr ? 0 : std::min(grid->size(), rows);
    const Row* row = present == 0 ? nullptr : grid->data();
    for (std::size_t r = 0; r < present; ++r, ++row) {
        const double x = column < row->size() ? (*row)[column] : 0.0;
        s += term(x);
    }
    for (std::size_t r = present; r < rows; ++r)
        s += term(0.0);
    return s;
}

// The fold from +0.0 of term(j)(x) over each column j of the whole matrix, rows in ascending
// order: every column's running sum is passed from process to process in rank order (so in row
// order), each process adding its rows' terms, and the last one's sums go to every process. The
// columns go in pieces, so that process r + 1 works on one piece while process r works on the
// next.
template <class TermOf>
std::vector<double> foldColumns(MPI_Comm comm, const Matrix& local, int32_t localRows,
                                int32_t columns, const TermOf& termOf) {
    const int size = sizeOf(comm);
    const int rank = rankOf(comm);
    constexpr std::size_t kPiece = 4096;
    const std::size_t n = extent(columns);
    std::vector<double> sums(n, 0.0);
    const GridPtr grid = local.matrix();
    for (std::size_t j0 = 0; j0 < n; j0 += kPiece) {
        const std::size_t width = std::min(kPiece, n - j0);
        double* s = sums.data() + j0;
        if (rank > 0)
            detail::receiveBytes(comm, s, width * sizeof(double), rank - 1,
                                 detail::kTagColumnSums);
        for (std::size_t j = 0; j < width; ++j)
            s[j] = foldColumn(grid.get(), extent(localRows), j0 + j, s[j], termOf(j0 + j));
        if (rank + 1 < size)
            detail::sendBytes(comm, s, width * sizeof(double), rank + 1, detail::kTagColumnSums);
    }
    detail::broadcastBytes(comm, sums.data(), n * sizeof(double), size - 1);
    return sums;
}

// The element itself, as the column sums and means add it.
auto identityOf(std::size_t) {
    return [](double x) { return x; };
}

MatrixPtr asRow(const std::vector<double>& values) {
    return Matrix::initWithArray(Grid{values}, 1, static_cast<int32_t>(values.size()));
}

}  // namespace

MatrixPtr DistributedMatrix::sumColumns() const {
    return asRow(foldColumns(comm_, *local_, block_.count, columns_, identityOf));
}

MatrixPtr DistributedMatrix::meanColumns() const {
    std::vector<double> values = foldColumns(comm_, *local_, block_.count, columns_, identityOf);
    for (double& v : values)
        v = v / static_cast<double>(rows_);
    return asRow(values);
}

MatrixPtr DistributedMatrix::standardDevColumns() const {
    std::vector<double> means = foldColumns(comm_, *local_, block_.count, columns_, identityOf);
    for (double& v : means)
        v = v / static_cast<double>(rows_);
    std::vector<double> values =
        foldColumns(comm_, *local_, block_.count, columns_, [&](std::size_t j) {
            const double negatedMean = -means[j];
            return [negatedMean](double x) {
                const double d = negatedMean + x;
                return d * d;
            };
        });
    for (double& v : values)
        v = std::sqrt(v / static_cast<double>(rows_));
    return asRow(values);
}

}  // namespace velkar::mpi
