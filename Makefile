# Thin front over CMake and the test runners.
PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)
export TZ := UTC

.PHONY: deps configure build test test-cpp test-py demo bench clean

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

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD)
