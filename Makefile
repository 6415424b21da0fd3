# The project's commands: `make test` builds and runs the tests, `make demo` runs the examples.
PYTHON ?= /usr/bin/python3
BUILD  ?= build
JOBS   ?= $(shell nproc)
PYTEST_ARGS ?=

export RV_PKG_ROOT := $(abspath $(BUILD))/pkg
export RV_TEST_PKG_ROOT := $(abspath $(BUILD))/testpkg

.PHONY: all deps configure build test demo clean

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

clean:
	rm -rf $(BUILD)
