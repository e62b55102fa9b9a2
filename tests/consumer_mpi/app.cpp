// Uses the installed VelkarMPI the way a client program does, under mpiexec: a product spread
// over the processes, written in parallel and read back; exits 0 on every process when the
// gathered results are the one-process library's bits.
#include <Velkar/VelkarMPI.h>
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using velkar::Matrix;
using velkar::MatrixPtr;
using velkar::mpi::DistributedMatrix;

namespace {

bool sameBits(const MatrixPtr& a, const MatrixPtr& b) {
    if (!a || !b || a->rows() != b->rows() || a->columns() != b->columns()) return false;
    for (int32_t i = 0; i < a->rows(); ++i)
        for (int32_t j = 0; j < a->columns(); ++j) {
            const double x = a->getElementAtRow(i, j).value_or(1.0);
            const double y = b->getElementAtRow(i, j).value_or(2.0);
            if (std::memcmp(&x, &y, sizeof x) != 0) return false;
        }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0, size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);

    velkar::Grid values(7, velkar::Row(5));
    for (std::size_t i = 0; i < values.size(); ++i)
        for (std::size_t j = 0; j < values[i].size(); ++j)
            values[i][j] = (i == 3 && j == 1) ? -0.0 : static_cast<double>(i * 5 + j) / 3.0 - 4.0;
    const MatrixPtr a = Matrix::initWithArray(values, 7, 5);
    const MatrixPtr expected = a->multiplyMatrix(a->transpose());

    const auto da = DistributedMatrix::fromWhole(MPI_COMM_WORLD, a);
    const auto product = da->multiplyMatrix(da->transpose(), {2});
    const MatrixPtr gathered = product ? product->gather(0) : nullptr;

    // The file's name, made by process 0 and the same on every process.
    char name[] = "/tmp/velkar_consumer_mpi_XXXXXX";
    if (rank == 0) {
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
    }
    MPI_Bcast(name, sizeof name, MPI_CHAR, 0, MPI_COMM_WORLD);
    velkar::Matrix::TextError error;
    const bool written = product && product->writeText(name, {}, &error);
    const auto read = DistributedMatrix::readText(MPI_COMM_WORLD, name, {}, &error);
    const MatrixPtr readBack = read ? read->gather(0) : nullptr;
    if (rank == 0) ::unlink(name);

    int ok = written && read && read->rows() == 7 && read->columns() == 7;
    if (rank == 0) {
        ok = ok && sameBits(gathered, expected) && sameBits(readBack, expected);
        std::printf("VelkarMPI on %d processes: %s\n", size, ok ? "ok" : "FAILED");
    }
    MPI_Bcast(&ok, 1, MPI_INT, 0, MPI_COMM_WORLD);
    MPI_Finalize();
    return ok ? 0 : 1;
}
