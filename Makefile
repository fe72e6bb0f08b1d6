# vask: the two commands users need are `make demo` and `make test`.
# Every target installs what it is missing first (Debian packages only).

BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
JOBS ?= $(shell nproc)
# WERROR=ON turns compiler warnings into errors in every build (CI sets it).
WERROR ?= OFF

.PHONY: all build test test-cpp test-python test-sanitize fuzz bench demo deps clean

all: build

deps:
	@scripts/ensure-deps build test

$(BUILD)/build.ninja:
	@scripts/ensure-deps build test
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$$(scripts/find-python) -DVASK_WERROR=$(WERROR)

# An existing build directory takes a changed WERROR too.
build: $(BUILD)/build.ninja
	@grep -qx 'VASK_WERROR:BOOL=$(WERROR)' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DVASK_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/ensure-deps interop
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	scripts/run-pytest $(BUILD) -q

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	scripts/run-pytest $(BUILD) -q

# The same suites against an AddressSanitizer + UBSan build. The interpreter
# itself is not instrumented, so the runtime is preloaded and leak checking
# is off for it.
test-sanitize:
	@scripts/ensure-deps build test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVASK_SANITIZE=ON -DVASK_BENCH=OFF -DVASK_WERROR=$(WERROR) \
	  -DPython_EXECUTABLE=$$(scripts/find-python)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	LD_PRELOAD=$$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc VASK_SANITIZED=1 \
	  scripts/run-pytest $(ASAN_BUILD) -q

# libFuzzer targets (clang), each run for FUZZ_SECONDS from its seed corpus.
fuzz:
	@scripts/ensure-deps build fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVASK_FUZZ=ON -DVASK_PYTHON=OFF -DVASK_TESTS=OFF -DVASK_WERROR=$(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	@scripts/ensure-deps interop
	scripts/run-bench $(BUILD) $(BENCH_ARGS)

# The demo needs only the extension and the package, not the test suites.
demo: $(BUILD)/build.ninja
	@scripts/ensure-deps interop
	cmake --build $(BUILD) -j $(JOBS) --target _vask
	scripts/run-demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
