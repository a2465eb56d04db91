# kelvard: the two commands (make run, make test), the benchmarks, fuzzing and the
# ThreadSanitizer suites.
SHELL := /bin/bash
NPROC := $(shell nproc)
ROOT := $(CURDIR)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60
# ccache is chosen by CMake at the first configure, after the dependencies are installed.

.PHONY: deps configure-debug debug release test run bench fuzz tsan clean

deps:
	@scripts/install-deps.sh

configure-debug: deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARD_SANITIZE=ON >/dev/null

debug: configure-debug
	@cmake --build $(DEBUG_DIR) -j $(NPROC)

release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARD_SANITIZE=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(NPROC)

test: debug
	@mkdir -p build/test-artifacts
	cd $(DEBUG_DIR) && KELVARD_BEACON_ADDR=127.0.0.1:9 \
	  KELVARD_TEST_ARTIFACTS=$(ROOT)/build/test-artifacts \
	  KELVARD_BINARY_DIR=$(ROOT)/$(DEBUG_DIR) KELVARD_SOURCE_DIR=$(ROOT) \
	  ctest --output-on-failure -j $(NPROC) --timeout 600

# Only what it starts or loads: the service, the utility, the console, the API library and
# the simulated world's tool.
run: configure-debug
	@cmake --build $(DEBUG_DIR) -j $(NPROC) --target programs
	@scripts/run.sh $(DEBUG_DIR)

bench: release
	@scripts/bench.sh $(RELEASE_DIR)

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh $(FUZZ_DIR)

tsan: deps
	@scripts/tsan.sh $(TSAN_DIR)

clean:
	rm -rf build
