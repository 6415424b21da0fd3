# The project's commands: `make test` builds and runs the tests, `make demo` runs the examples,
# `make bench` runs the benchmarks in bench/ (not part of `make test`).
PYTHON ?= /usr/bin/python3
BUILD  ?= build
JOBS   ?= $(shell nproc)
PYTEST_ARGS ?=
BENCH_ARGS ?=

export RV_PKG_ROOT := $(abspath $(BUILD))/pkg
export RV_TEST_PKG_ROOT := $(abspath $(BUILD))/testpkg

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@bash tools/setup-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PYTHON)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	$(PYTHON) -m pytest $(PYTEST_ARGS)

demo: build
	@for f in examples/*.py; do echo "== $$f"; PYTHONPATH=$(RV_PKG_ROOT) $(PYTHON) $$f || exit 1; done

bench: build
	$(PYTHON) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
