# A thin wrapper over CMake and CTest. `make test` and `make run` work on a
# fresh machine: they install what the build needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench asan tsan clean

all: build

deps:
	@./scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Starts the device server in the foreground (Ctrl-C stops it).
run: build
	@./scripts/run.sh $(BUILD)

bench: deps
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS)
	@./scripts/bench.sh build-release

asan:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS=-DQUORVEL_SANITIZE=ON

tsan:
	@$(MAKE) test BUILD=build-tsan CMAKE_FLAGS=-DQUORVEL_TSAN=ON

clean:
	@rm -rf build build-asan build-tsan build-release
