// BLIS's dgemm as a peer of the benchmarks, loaded at run time: BLIS and OpenBLAS both define the
// BLAS names, so BLIS is opened with its symbols kept to itself (RTLD_LOCAL, RTLD_DEEPBIND) and
// called through its Fortran interface. The library is the one in VELKAR_BENCH_BLIS, else
// Debian's serial build (libblis-serial-dev), or for threads Debian's pthread build
// (libblis-pthread-dev), whose thread count is BLIS_NUM_THREADS. BLIS picks its kernels by CPU
// model and takes Zen 5 for a generic CPU unless BLIS_ARCH_TYPE=skx is set.
#pragma once

#include <cstdlib>

#include <dlfcn.h>

namespace velkar::bench {

class Blis {
public:
    using Dgemm = void (*)(const char*, const char*, const int*, const int*, const int*,
                           const double*, const double*, const int*, const double*, const int*,
                           const double*, double*, const int*);

    // The serial library, or the pthread one with threads.
    static const Blis& get(bool threads) {
        static const Blis serial(false);
        static const Blis pthread(true);
        return threads ? pthread : serial;
    }

    bool available() const noexcept { return dgemm_ != nullptr; }

    // C = A B for row-major A (m x k), B (k x n) and C (m x n): the column-major product
    // C^T = B^T A^T.
    void multiply(int m, int n, int k, const double* a, const double* b, double* c) const {
        const double one = 1.0, zero = 0.0;
        dgemm_("N", "N", &n, &m, &k, &one, b, &n, a, &k, &zero, c, &n);
    }

private:
    explicit Blis(bool threads) {
        const char* forced = std::getenv("VELKAR_BENCH_BLIS");
        const char* path = forced != nullptr ? forced
                           : threads         ? "/usr/lib/x86_64-linux-gnu/blis-pthread/libblis.so.4"
                                             : "/usr/lib/x86_64-linux-gnu/blis-serial/libblis.so.4";
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (handle != nullptr) dgemm_ = reinterpret_cast<Dgemm>(dlsym(handle, "dgemm_"));
    }
    Dgemm dgemm_ = nullptr;
};

}  // namespace velkar::bench
