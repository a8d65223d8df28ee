# A thin wrapper over CMake and CTest. `make test` and `make run` work on a
# fresh machine: they install what the build needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test interop-test cluster-test run bench asan tsan crash-test fuzz clean

all: build

deps:
	@./scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The attributes against real peers: a private SMB server on 127.0.0.1
# (samba and smbclient are installed when missing) and, when wine64 is
# installed, Wine's attrib. Skips with a message where it cannot run.
interop-test: build
	@./scripts/interop_test.sh $(BUILD)

# Volumes on a cluster file system: a private GlusterFS volume (the packages
# are installed when missing) used from two network namespaces, one quorveld
# in each. Needs root; skips with a message where it cannot run.
cluster-test: build
	@./scripts/cluster_test.sh $(BUILD)

# Starts the device server in the foreground (Ctrl-C stops it).
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quorveld quorvel_cli
	@./scripts/run.sh $(BUILD)

bench: deps
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS)
	@./scripts/bench.sh build-release

asan:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS=-DQUORVEL_SANITIZE=ON

tsan:
	@$(MAKE) test BUILD=build-tsan CMAKE_FLAGS=-DQUORVEL_TSAN=ON

# Kills the device server at random moments under a mixed workload and checks
# that nothing is lost (50 rounds; ROUNDS=n for another count).
crash-test: build
	@./scripts/crash_test.sh $(BUILD)

# Builds the fuzz targets with clang into build-fuzz and runs each for
# FUZZ_SECONDS (default 60).
fuzz:
	@./scripts/fuzz.sh

clean:
	@rm -rf build build-asan build-tsan build-release build-fuzz
