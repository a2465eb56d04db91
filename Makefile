# kelvard: the two commands (make run, make test), the suite under load, the benchmarks,
# fuzzing, the ThreadSanitizer suites and clang's check of the lock annotations; installing
# (make install, make uninstall) and the Debian package (make deb).
SHELL := /bin/bash
NPROC := $(shell nproc)
ROOT := $(CURDIR)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
THREAD_SAFETY_DIR := build/thread-safety
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60
# ccache is chosen by CMake at the first configure, after the dependencies are installed.
# Where `make install` puts the programs (DESTDIR is honoured as well); see README "Installing".
PREFIX ?= /usr

.PHONY: deps configure-debug debug configure-release release test test-stress run bench fuzz \
  tsan thread-safety test-kernel install uninstall deb clean

deps:
	@scripts/install-deps.sh

configure-debug: deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARD_SANITIZE=ON \
	  -DKELVARD_TEST_ARTIFACTS=$(ROOT)/build/test-artifacts >/dev/null

debug: configure-debug
	@cmake --build $(DEBUG_DIR) -j $(NPROC)

# The release tree is for the benchmarks and the installation: GCC's -O3 inlining raises false
# warnings inside the standard library (-Wrestrict), so there they are shown but do not stop
# the build; the debug, TSan and CI builds keep warnings as errors. It carries Debian's
# hardening flags (cmake/Hardening.cmake), as the installed programs and the packages do.
configure-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARD_SANITIZE=OFF \
	  -DKELVARD_WERROR=OFF -DKELVARD_HARDENING=ON >/dev/null

release: configure-release
	@cmake --build $(RELEASE_DIR) -j $(NPROC)

# An installation is the release tree's programs, stripped (cmake/Install.cmake lists the
# files); only they are built for it. `make uninstall` (with the same DESTDIR) removes what the
# last install of the release tree wrote (its install_manifest.txt); a PREFIX given to it must
# be the one of that install, and an uninstall that finds none of its files fails and says so.
install: configure-release
	@cmake --build $(RELEASE_DIR) -j $(NPROC) --target installed
	@DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)" --strip

uninstall:
	@DESTDIR="$(DESTDIR)" cmake -DKELVARD_MANIFEST=$(ROOT)/$(RELEASE_DIR)/install_manifest.txt \
	  $(if $(filter-out file default,$(origin PREFIX)),-DKELVARD_PREFIX="$(PREFIX)") \
	  -P cmake/Uninstall.cmake

# The Debian packages of the same files (cmake/Packaging.cmake), the service's and the
# console's: build/release/kelvard_*.deb and build/release/kelvard-gui_*.deb.
deb: configure-release
	@cmake --build $(RELEASE_DIR) -j $(NPROC) --target installed
	@cd $(RELEASE_DIR) && cpack -G DEB

# The tests' environment comes from the build tree (cmake/Kelvard.cmake), so that ctest run by
# hand in build/debug behaves the same.
test: debug
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(NPROC) --timeout 600

# The suite while every core is busy (scripts/test-stress.sh): each test up to three times,
# twice as many at once as there are cores. STRESS_ARGS passes ctest arguments (-R ...).
test-stress: debug
	@scripts/test-stress.sh $(DEBUG_DIR) $(STRESS_ARGS)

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

# The lock annotations (pal/thread_annotations.h) checked by clang's -Wthread-safety, warnings
# as errors: a clang tree of the programs and the libraries they link. Nothing is run.
thread-safety: deps
	@CC=clang CXX=clang++ cmake -S . -B $(THREAD_SAFETY_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKELVARD_THREAD_SAFETY=ON -DKELVARD_BENCH=OFF >/dev/null
	@cmake --build $(THREAD_SAFETY_DIR) -j $(NPROC) --target programs

# The system USB backend against Debian's kernel under QEMU, with gadget devices on dummy_hcd.
test-kernel: configure-debug
	@scripts/test-kernel.sh $(DEBUG_DIR)

clean:
	rm -rf build
