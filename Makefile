# Thin wrappers over CMake for the README's commands.
#   make demo    builds in Release and runs the velkar tool on examples/, then the example client
#   make test    builds and runs the whole suite, plainly and under ASan + UBSan
#   make bench   builds the benchmarks against Eigen and OpenBLAS
#   make format  formats the tree with clang-format
#   make fuzz    builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
#   make tsan    runs every suite that runs threads under ThreadSanitizer (but LevelParts, which
#                cuts a level into parts on one thread)
#   make test-clang  builds the library, the tool and every test with clang under -Werror

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_PACKAGES = cmake g++ make pkg-config binutils
PYTHON_PACKAGES = pybind11-dev python3-dev python3-numpy
TEST_PACKAGES = $(BUILD_PACKAGES) libgtest-dev libgmock-dev clang-format clang libfmt-dev \
  openmpi-bin libopenmpi-dev $(PYTHON_PACKAGES) python3-pytest mypy python3-dask
FUZZ_PACKAGES = $(BUILD_PACKAGES) clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60
BENCH_PACKAGES = $(BUILD_PACKAGES) libbenchmark-dev libeigen3-dev libopenblas-dev util-linux \
  openmpi-bin libopenmpi-dev libscalapack-openmpi-dev

.PHONY: demo test test-plain test-sanitize test-clang bench format fuzz tsan

demo:
	@scripts/ensure-packages $(BUILD_PACKAGES)
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELKAR_TESTS=OFF
	cmake --build build/release -j $(JOBS)
	@printf '\n== The velkar tool (build/release/velkar) on the matrices in examples/\n'
	@cd examples && for command in "inverse a.txt" "det a.txt" "multiply a.txt b.txt" \
	    "stats scores.txt"; do \
	  printf '\n$$ velkar %s\n' "$$command"; \
	  PATH="$(CURDIR)/build/release:$$PATH" velkar $$command || exit 1; \
	done
	@printf '\n== examples/tour.cpp, a short program on the library: it builds matrices, reads\n'
	@printf '   and writes elements and changes one through the live grid\n\n'
	build/release/velkar_tour

test:
	@scripts/ensure-packages $(TEST_PACKAGES)
	$(MAKE) test-plain
	$(MAKE) test-sanitize

test-plain:
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKAR_WERROR=ON -DVELKAR_TESTS=ON \
	  -DVELKAR_MPI=ON -DVELKAR_PYTHON=ON
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)
	@scripts/skipped-tests build/test

test-sanitize:
	cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVELKAR_WERROR=ON -DVELKAR_TESTS=ON \
	  -DVELKAR_SANITIZE=address,undefined -DVELKAR_MPI=ON -DVELKAR_PYTHON=ON
	cmake --build build/sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)
	@scripts/skipped-tests build/sanitize

# The tests compiled by clang too, whose warnings differ from g++'s; unoptimised, since only the
# compile is checked here.
test-clang:
	@scripts/ensure-packages $(TEST_PACKAGES)
	CC=clang CXX=clang++ cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=Debug -DVELKAR_WERROR=ON \
	  -DVELKAR_TESTS=ON
	cmake --build build/clang -j $(JOBS)

bench:
	@scripts/ensure-packages $(BENCH_PACKAGES)
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELKAR_TESTS=OFF -DVELKAR_BENCH=ON \
	  -DVELKAR_MPI=ON
	cmake --build build/bench -j $(JOBS)

format:
	cmake -DCLANG_FORMAT=clang-format -DSOURCE_DIR=$(CURDIR) -DFIX=ON -P cmake/format.cmake

fuzz:
	@scripts/ensure-packages $(FUZZ_PACKAGES)
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKAR_FUZZ=ON \
	  -DVELKAR_SANITIZE=address,undefined -DVELKAR_WERROR=ON \
	  -DVELKAR_TESTS=OFF -DVELKAR_TOOLS=OFF -DVELKAR_INSTALL=OFF
	cmake --build build/fuzz -j $(JOBS)
	@set -e; for f in fuzz/*_fuzz.cpp; do \
	  name=$$(basename $$f .cpp); mkdir -p build/fuzz/corpus/$$name fuzz/corpus/$$name; \
	  echo "== $$name for $(FUZZ_SECONDS) s"; \
	  build/fuzz/$$name -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	    -print_final_stats=1 build/fuzz/corpus/$$name fuzz/corpus/$$name; \
	done

tsan:
	@scripts/ensure-packages $(TEST_PACKAGES)
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKAR_SANITIZE=thread -DVELKAR_TESTS=ON \
	  -DVELKAR_WERROR=ON -DVELKAR_TOOLS=OFF
	cmake --build build/tsan -j $(JOBS) --target concurrent_tests
	TSAN_OPTIONS=halt_on_error=1:die_after_fork=0 ctest --test-dir build/tsan -L concurrent \
	  -E '^LevelParts\.' --output-on-failure -j $(JOBS)
