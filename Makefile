# Entry points: `make run` runs the demo, `make test` builds and runs every
# test, `make fuzz` runs the fuzzers. They install missing Debian packages first.
PACKAGES := cmake make g++ binutils libfmt-dev libcli11-dev libtomlplusplus-dev libeigen3-dev libboost-dev nlohmann-json3-dev \
            libgtest-dev libgmock-dev libbenchmark-dev gnuplot-nox \
            octave octave-dev octave-control fonts-freefont-otf python3
# The sweep's Slurm test starts a cluster of its own on the loopback.
PACKAGES += slurm-wlm munge
# The fuzzers build with clang and its libFuzzer runtime.
FUZZ_PACKAGES := clang libclang-rt-dev
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build run estimate test native sanitize fuzz bench bench-sweep clean

all: build

deps:
	@scripts/install-deps.sh $(PACKAGES)

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: build
	@mkdir -p out
	build/bin/bqsim run examples/selftune.toml --output out/selftune.csv --plot out/selftune.png
	@echo "wrote out/selftune.csv and out/selftune.png"

# The estimator alone on recorded plant data.
estimate: build
	@mkdir -p out
	build/bin/bqsim drive bq_estim --param 1 --input data/uy.csv --output out/theta.csv
	@scripts/show-estimate.sh out/theta.csv data/uy.true

test: build
	ctest --preset default -j $(JOBS)

native: deps
	cmake --preset native
	cmake --build --preset native -j $(JOBS)
	ctest --preset native -j $(JOBS)

sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# Each fuzzer for FUZZ_SECONDS over a copy of its corpus; findings land in out/fuzz/.
fuzz:
	@scripts/install-deps.sh $(PACKAGES) $(FUZZ_PACKAGES)
	FUZZ_JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

# One table: the demo loop through the host against the same loop calling the
# routines directly, instructions per hit, the Octave loop, drive and plot.
# build/bin/bq_bench has the Google Benchmark figures on their own.
bench: build
	python3 bench/compare.py --build build

# A local sweep's speed-up over --jobs 1, at 1, 2, 4, 8 and 15 jobs.
bench-sweep: build
	python3 bench/sweep_speedup.py --build build

clean:
	rm -rf build build-native build-sanitize build-fuzz out
