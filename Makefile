# Thin front over CMake and the test runners.
PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)
export TZ := UTC

.PHONY: deps configure build test test-cpp test-py demo bench clean test-asan fuzz

deps:
	bash scripts/install-deps

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PYTHON)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-py: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q -n $(JOBS) --timeout 900 -p no:cacheprovider tests

# Installs what is missing, builds and runs every C++ and Python test.
test: deps
	$(MAKE) test-cpp
	$(MAKE) test-py

# Both suites under AddressSanitizer and UndefinedBehaviorSanitizer (GCC, no LTO) in their
# own build folder; Python loads the runtime first through LD_PRELOAD, with libstdc++ so
# that ASan finds the real __cxa_throw (python3 itself does not link it).
ASAN_BUILD ?= build-asan
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
ASAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan:
	bash scripts/install-deps --fuzz
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPython3_EXECUTABLE=$(PYTHON) -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
		-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
		"-DCMAKE_C_FLAGS=$(SANITIZE)" "-DCMAKE_CXX_FLAGS=$(SANITIZE)" \
		"-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE)" "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE)" \
		"-DCMAKE_MODULE_LINKER_FLAGS=$(SANITIZE)"
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1800
	$(ASAN_ENV) LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so.6)" \
		PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python $(PYTHON) -m pytest -q -n $(JOBS) --timeout 1800 \
		-p no:cacheprovider tests

# libFuzzer targets (clang) over the JSON reader, records, zstd frames, chunk binaries,
# containers, the mask and residual payloads, collection files, overview sidecars, the
# planner's input probe, the configuration's core rules and the dataset's chunk routing, each
# run for FUZZ_SECONDS from seeds the project's writers make. Findings are
# kept with their inputs under $(FUZZ_BUILD)/findings/. Not part of `make test`.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180

fuzz:
	bash scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Installs what is missing, builds, and compresses and decodes the built-in example cube.
demo: deps
	$(MAKE) build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)/examples $(PYTHON) examples/demo.py

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD)
