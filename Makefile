# kelvard: the two commands (make run, make test) and the benchmarks.
SHELL := /bin/bash
NPROC := $(shell nproc)
ROOT := $(CURDIR)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
LAUNCHER := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: deps debug release test run bench clean

deps:
	@scripts/install-deps.sh

debug: deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARD_SANITIZE=ON $(LAUNCHER) >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(NPROC)

release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARD_SANITIZE=OFF $(LAUNCHER) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(NPROC)

test: debug
	@mkdir -p build/test-artifacts
	cd $(DEBUG_DIR) && KELVARD_BEACON_ADDR=127.0.0.1:9 \
	  KELVARD_TEST_ARTIFACTS=$(ROOT)/build/test-artifacts \
	  KELVARD_BINARY_DIR=$(ROOT)/$(DEBUG_DIR) KELVARD_SOURCE_DIR=$(ROOT) \
	  ctest --output-on-failure -j $(NPROC) --timeout 600

run: debug
	@scripts/run.sh $(DEBUG_DIR)

bench: release
	@scripts/bench.sh $(RELEASE_DIR)

clean:
	rm -rf build
