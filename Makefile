# Entry points: `make run` runs the demo, `make test` builds and runs every
# test, `make fuzz` runs the fuzzers. They install missing Debian packages first.
#
# What the demo needs: the compiler, CMake, the libraries bqsim and its host
# build against, gnuplot for the plot and the font it draws with, and what
# the Python package builds with (pybind11, Python's headers, numpy).
RUN_PACKAGES := cmake make g++ libfmt-dev libcli11-dev libtomlplusplus-dev libeigen3-dev \
                libboost-dev nlohmann-json3-dev gnuplot-nox fonts-freefont-otf \
                pybind11-dev python3-dev python3-numpy
# What the tests and benchmarks add: the export checks read symbols with
# binutils; Octave runs the MEX tests and Scilab the Xcos tests; the golden
# traces' reference is Python; the sweep's Slurm test starts a cluster of its
# own on the loopback; the Python package's tests and notebook use pandas,
# matplotlib, pytest and nbconvert with its kernel.
TEST_PACKAGES := $(RUN_PACKAGES) binutils libgtest-dev libgmock-dev libbenchmark-dev \
                 octave octave-dev octave-control python3 slurm-wlm munge \
                 scilab-cli scilab-full-bin scilab-include \
                 python3-pandas python3-matplotlib python3-pytest python3-nbconvert \
                 python3-ipykernel
# The Xcos demo adds Scilab's simulator, headless, and the header its host
# builds against.
XCOS_PACKAGES := $(RUN_PACKAGES) scilab-cli scilab-full-bin scilab-include
# The fuzzers build with clang and its libFuzzer runtime.
FUZZ_PACKAGES := clang libclang-rt-dev
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Every test is built and none may be left out for a missing tool: configure
# names the package to install instead (cmake/TestTools.cmake).
ALL_TESTS := -DBQ_BUILD_TESTS=ON -DBQ_BUILD_BENCH=ON -DBQ_OCTAVE=ON -DBQ_XCOS=ON -DBQ_PYTHON=ON \
             -DBQ_ALL_TESTS=ON

.PHONY: all deps deps-run build build-run run estimate xcos-demo test native sanitize fuzz \
        bench bench-sweep bench-python clean

all: build

deps-run:
	@scripts/install-deps.sh $(RUN_PACKAGES)

deps:
	@scripts/install-deps.sh $(TEST_PACKAGES)

# Only bqsim, the blocks and the libraries they link (the `demo` target). A
# build/ that `make test` configured keeps its tests; a new one leaves out
# what the machine lacks (CMakeLists.txt).
build-run: deps-run
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target demo

build: deps
	cmake --preset default $(ALL_TESTS)
	cmake --build --preset default -j $(JOBS)

run: build-run
	@mkdir -p out
	build/bin/bqsim run examples/selftune.toml --output out/selftune.csv --plot out/selftune.png
	@echo "wrote out/selftune.csv and out/selftune.png"

# The estimator alone on recorded plant data.
estimate: build-run
	@mkdir -p out
	build/bin/bqsim drive bq_estim --param 1 --input data/uy.csv --output out/theta.csv
	@scripts/show-estimate.sh out/theta.csv data/uy.true

# The demo loop as an Xcos diagram, simulated headless in scilab-cli: builds
# the Xcos toolbox and the blocks only, writes out/xcos_selftune.csv.
xcos-demo:
	@scripts/install-deps.sh $(XCOS_PACKAGES)
	cmake --preset default -DBQ_XCOS=ON
	cmake --build --preset default -j $(JOBS) --target bq_xcos_all
	scilab-cli -nb -f xcos/demos/selftune.sce -quit </dev/null

test: build
	ctest --preset default -j $(JOBS)

native: deps
	cmake --preset native $(ALL_TESTS)
	cmake --build --preset native -j $(JOBS)
	ctest --preset native -j $(JOBS)

sanitize: deps
	cmake --preset sanitize $(ALL_TESTS)
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# Each fuzzer for FUZZ_SECONDS over a copy of its corpus; findings land in out/fuzz/.
fuzz:
	@scripts/install-deps.sh $(RUN_PACKAGES) $(FUZZ_PACKAGES)
	FUZZ_JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

# One table: the demo loop through the host against the same loop calling the
# routines directly, instructions per hit, the Octave loop, drive and plot.
# build/bin/bq_bench has the Google Benchmark figures on their own.
bench: build
	python3 bench/compare.py --build build

# A local sweep's speed-up over --jobs 1, at 1, 2, 4, 8 and 15 jobs.
bench-sweep: build
	python3 bench/sweep_speedup.py --build build

# bqsim.run of 10^6 demo hits inside Python against `bqsim run` of them.
bench-python: build
	python3 bench/python_run.py --build build

clean:
	rm -rf build build-native build-sanitize build-fuzz out
