# Entry points: `make demo` builds and runs the example bundle; `make test` installs
# the dependencies, builds and runs every test. Both work on a fresh Debian machine as root.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo deb bench bench-build bench-apps fuzz clean
FUZZ_SECONDS ?= 180

all: build

# Debian packages, then the static libfuse and erofs-utils (cached outside the clone).
deps:
	deps/install-packages.sh
	deps/build-deps.sh >/dev/null

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DRYX_DEPS_PREFIX="$$(deps/build-deps.sh --print-prefix)"
	cmake --build $(BUILD) -j$(JOBS)

# Short fuzz runs and the sanitizer build first, the main suite last.
test: build
	fuzz/run.sh 5
	tests/sanitize.sh
	cd $(BUILD) && ctest --output-on-failure

demo: build
	examples/demo.sh $(BUILD)

# The Debian package of ryx-pack, the launcher and mkfs.erofs (packaging/),
# written into $(BUILD).
deb: build
	cd $(BUILD) && cpack -G DEB

bench: bench-build
	bench/run.sh build-bench

bench-build: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRYX_BUILD_BENCH=ON \
	  -DRYX_DEPS_PREFIX="$$(deps/build-deps.sh --print-prefix)"
	cmake --build build-bench -j$(JOBS)

# Start of real apps from Debian packages (installs them; APPS, RUNS: see the script).
bench-apps: bench-build
	bench/app_start.sh build-bench

# Long fuzz runs: every target at once for FUZZ_SECONDS; a table of inputs run,
# crashes and time-outs per target at the end.
fuzz: build
	RYX_FUZZ_PARALLEL=1 fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-bench build-asan build-fuzz
