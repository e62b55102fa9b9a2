# Thin wrappers over CMake for the README's commands.
#   make demo    builds in Release and runs the example client
#   make test    builds and runs the whole suite, plainly and under ASan + UBSan
#   make bench   builds the benchmarks against Eigen and OpenBLAS
#   make format  formats the tree with clang-format

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_PACKAGES = cmake g++ make pkg-config binutils
TEST_PACKAGES = $(BUILD_PACKAGES) libgtest-dev libgmock-dev clang-format
BENCH_PACKAGES = $(BUILD_PACKAGES) libbenchmark-dev libeigen3-dev libopenblas-dev util-linux

.PHONY: demo test test-plain test-sanitize bench format

demo:
	@scripts/ensure-packages $(BUILD_PACKAGES)
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELKAR_TESTS=OFF -DVELKAR_BENCH=OFF
	cmake --build build/release -j $(JOBS)
	build/release/velkar_tour

test:
	@scripts/ensure-packages $(TEST_PACKAGES)
	$(MAKE) test-plain
	$(MAKE) test-sanitize

test-plain:
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKAR_WERROR=ON -DVELKAR_BENCH=OFF
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVELKAR_WERROR=ON -DVELKAR_BENCH=OFF \
	  -DVELKAR_SANITIZE=address,undefined
	cmake --build build/sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

bench:
	@scripts/ensure-packages $(BENCH_PACKAGES)
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELKAR_TESTS=OFF -DVELKAR_BENCH=ON
	cmake --build build/bench -j $(JOBS)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')
