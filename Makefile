# The project's commands: `make test` builds and runs the tests, `make demo` runs the examples
# (`make demo-dev` under the interpreter's development checks and debug allocator),
# `make wheel-check` builds the wheel and runs an example against it installed in a fresh venv,
# `make bench` runs the benchmarks in bench/ (not part of `make test`), `make soak` the soak (nor
# that; SOAK_MINUTES=10 by default), `make test-asan` runs
# the tests against an engine built with AddressSanitizer and UndefinedBehaviorSanitizer,
# `make test-other-pythons` builds for the machine's other supported interpreters and runs the
# examples under the development checks and the whole suite under each (`make test-python
# PYTHON=... BUILD=...` one; `make test-e2e PYTHON=... BUILD=...` the examples and the end-to-end,
# child-process and exit-path tests alone).
PYTHON ?= /usr/bin/python3
BUILD  ?= build
# Compile jobs: one per core, but no more than the free memory holds (a unit's compiler takes up
# to about 700 MB), so that builds running side by side on one machine are not killed for memory.
# Worked out afresh where each build starts (a recursive variable, expanded by each build's
# recipe); while a build runs, each compile waits for the memory of one more compiler
# (tools/compile_gate.sh, the build's compiler launcher), so memory that others take meanwhile
# holds further compiles back.
JOBS   ?= $(shell awk -v n=$$(nproc) '/^MemAvailable:/ { j = int($$2 / 716800); if (j < 1) j = 1; if (j > n) j = n; print j }' /proc/meminfo)
PYTEST_ARGS ?=
# The suite runs in pytest-xdist's worker processes, one per core (PYTEST_JOBS=0: in one process,
# as for a single test), each test file on one worker (its module-level state and fixtures stay
# together).
PYTEST_JOBS ?= auto
PYTEST_JOBS_ARGS = -n $(PYTEST_JOBS) --dist loadfile
BENCH_ARGS ?=
ASAN_BUILD ?= $(BUILD)-asan

export RV_PKG_ROOT := $(abspath $(BUILD))/pkg
export RV_TEST_PKG_ROOT := $(abspath $(BUILD))/testpkg

.PHONY: all deps configure build test test-asan demo demo-build demo-dev wheel-check test-e2e test-python \
	test-other-pythons bench bench-versions soak clean

all: build

deps:
	@bash tools/setup-deps.sh

# A build tree belongs to one interpreter: configured when new, configured afresh when it was made
# for another interpreter than $(PYTHON) (tools/configure_build.py), left as it is otherwise.
configure: deps
	$(PYTHON) tools/configure_build.py $(BUILD)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The whole-tree gates (the layers check, the source checks) run before the suite, unless the run
# is focused: PYTEST_ARGS names test files or folders below tests/ (`tests/qvx`, `x.py`,
# `x.py::test`) or selects with `-k`. `make test` with no arguments (as CI runs it), or naming the
# whole of tests/, always runs them; GATES=1 runs them in a focused run too.
FOCUSED = $(if $(GATES),,$(filter-out tests/ ./tests/,$(filter tests/% ./tests/% %.py -k -k%,$(PYTEST_ARGS))))
test: build
	$(if $(FOCUSED),@echo "make test: a focused run: the whole-tree gates are left out (GATES=1 runs them)")
	$(if $(FOCUSED),,$(PYTHON) tools/check_layers.py)
	$(if $(FOCUSED),,bash tools/check_sources.sh)
	$(PYTHON) -m pytest $(PYTEST_JOBS_ARGS) $(PYTEST_ARGS)

# The interpreter is not instrumented: the sanitizer runtimes are preloaded into it, and
# its objects come from malloc so that use after free of host objects is caught too. Leak
# detection is off (the interpreter keeps memory until exit by design). Each process keeps the
# last 64 MB of freed memory out of use (the runtime's default 256 MB, in every worker and every
# child, brought a whole run to the machine's 24 GB; with 64 MB it peaks near 17 GB).
test-asan: deps
	$(PYTHON) tools/configure_build.py $(ASAN_BUILD) -DRV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	RV_PKG_ROOT=$(abspath $(ASAN_BUILD))/pkg RV_TEST_PKG_ROOT=$(abspath $(ASAN_BUILD))/testpkg \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:quarantine_size_mb=64 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(PYTHON) -m pytest $(PYTEST_JOBS_ARGS) $(PYTEST_ARGS)

# Under another interpreter than Debian's (PYTHON=..., in a build tree of its own, BUILD=...),
# with Debian's pytest and its plugins (pure Python) from Debian's folder and plain asserts (its
# assertion rewriting uses syntax-tree classes that 3.12 deprecates, an error under the suite's
# warning filter): `test-python` runs the examples under the development checks, then the whole
# suite in OTHER_PYTEST_JOBS workers (each test file on one worker); `test-e2e` the examples, then
# the modules' import checks and the end-to-end, child-process and exit-path tests alone.
DEBIAN_PYTEST_PATH ?= /usr/lib/python3/dist-packages
OTHER_PYTEST_JOBS ?= 8
OTHER_PYTEST = PYTHONPATH=$(DEBIAN_PYTEST_PATH) $(PYTHON) -m pytest --assert=plain
test-python: demo-dev
	$(OTHER_PYTEST) -n $(OTHER_PYTEST_JOBS) --dist loadfile $(PYTEST_ARGS)

test-e2e: demo
	$(OTHER_PYTEST) $(PYTEST_JOBS_ARGS) \
	  tests/test_modules.py tests/e2e tests/fwmp \
	  tests/qvx/test_daemon_wait_at_exit.py $(PYTEST_ARGS)

# The supported interpreters beside the default one (tools/find_python.sh finds each); each is built
# in a tree of its own, $(BUILD)-py<version>, and gets `test-python`. An interpreter this machine
# lacks is reported and skipped.
OTHER_PYTHONS ?= 3.12 3.13
test-other-pythons:
	@for v in $(OTHER_PYTHONS); do \
	  if ! py="$$(bash tools/find_python.sh $$v)"; then \
	    echo "NO PYTHON $$v ON THIS MACHINE: SKIPPING ITS BUILD, EXAMPLES AND SUITE"; \
	    continue; \
	  fi; \
	  echo "== Python $$v: $$py ($$(date -u +%H:%M:%S) UTC)"; \
	  $(MAKE) --no-print-directory test-python PYTHON="$$py" BUILD=$(BUILD)-py$$v || exit 1; \
	done

# The build runs quietly (its output goes to $(BUILD)/demo-build.log, shown only when it fails);
# then each example runs as a user runs it, against the built package.
demo: demo-build
	@for f in examples/*.py; do echo "== $$f"; PYTHONPATH=$(RV_PKG_ROOT) $(PYTHON) $$f || exit 1; done

demo-build: deps
	@mkdir -p $(BUILD); printf 'make demo: building the engine... '; \
	$(PYTHON) tools/configure_build.py $(BUILD) > $(BUILD)/demo-build.log 2>&1 \
	  && cmake --build $(BUILD) -j $(JOBS) >> $(BUILD)/demo-build.log 2>&1 \
	  || { echo failed; tail -n 40 $(BUILD)/demo-build.log; exit 1; }; \
	echo "done (output in $(BUILD)/demo-build.log)"

# `import quarvex` and each example (the README's quick start is examples/quickstart.py) under the
# interpreter's development checks with warnings as errors and its debug allocator (which stops
# the process on a block freed by another allocator family than the one that made it): each must
# exit 0 and write nothing the checks make (an ignored exception, a warning, a fatal error) to its
# standard error stream.
DEV_RUN = PYTHONMALLOC=debug PYTHONPATH=$(RV_PKG_ROOT) $(PYTHON) -X dev -W error
demo-dev: demo-build
	@for f in -c examples/*.py; do \
	  if [ "$$f" = -c ]; then name="import quarvex"; set -- -c "import quarvex"; else name=$$f; set -- $$f; fi; \
	  echo "== $$name (-X dev -W error, PYTHONMALLOC=debug)"; \
	  $(DEV_RUN) "$$@" 2> $(BUILD)/demo-dev.err; rc=$$?; cat $(BUILD)/demo-dev.err >&2; \
	  if [ $$rc -ne 0 ] || grep -qE 'Exception ignored|[a-z]Warning: |Fatal Python error|Debug memory block' $(BUILD)/demo-dev.err; then \
	    echo "make demo-dev: $$name failed under the development checks (exit $$rc)"; exit 1; \
	  fi; \
	done

# The wheel built and installed into a fresh virtual environment, with examples/end_to_end.py run
# against the installed package (CI runs it after `make test`).
wheel-check: build
	PYTHON=$(PYTHON) bash tools/check_wheel.sh

# The message-path table measures Pykka actors beside ours: installed here when missing
# (benchmarks only; the tests never need it).
bench: build
	@$(PYTHON) -c 'import pykka' 2>/dev/null || bash tools/setup-deps.sh python3-pykka
	$(PYTHON) bench/run.py $(BENCH_ARGS)
	@case " $(BENCH_ARGS) " in "  "|*msgpath*) $(PYTHON) bench/bench_msgpath.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*start*) $(PYTHON) bench/fw_start_stop.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*app_task*) $(PYTHON) bench/app_task_start_join.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*versions*) $(MAKE) --no-print-directory bench-versions ;; esac
	@case " $(BENCH_ARGS) " in "  "|*xprocess*) $(PYTHON) bench/bench_xprocess.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*table*) $(PYTHON) bench/task_table_size.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*many*) $(PYTHON) bench/many_app_tasks.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*stop_many*) $(PYTHON) bench/stop_many_tasks.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*idle*) $(PYTHON) bench/idle_cpu.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*beside*) $(PYTHON) bench/beside_idle.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*growth*) $(PYTHON) bench/growth.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*import*) $(PYTHON) bench/import_cost.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*instructions*) $(PYTHON) bench/msg_instructions.py ;; esac

# The round trip, the one-way rate and a task's start under BENCH_OTHER_PYTHON (3.13 by default,
# built quietly in its own tree; skipped, saying so, where the machine lacks it) beside $(PYTHON),
# with the ratio of their costs, in one run (bench/versions.py).
BENCH_OTHER_PYTHON ?= 3.13
bench-versions:
	@if ! py="$$(bash tools/find_python.sh $(BENCH_OTHER_PYTHON))"; then \
	  echo "versions: NO PYTHON $(BENCH_OTHER_PYTHON) ON THIS MACHINE: SKIPPED"; exit 0; \
	fi; \
	$(MAKE) --no-print-directory demo-build PYTHON="$$py" BUILD=$(BUILD)-py$(BENCH_OTHER_PYTHON) >/dev/null \
	  || { echo "versions: the build for $$py failed (see $(BUILD)-py$(BENCH_OTHER_PYTHON)/demo-build.log)"; exit 1; }; \
	$(PYTHON) bench/versions.py --other "$$py=$(abspath $(BUILD))-py$(BENCH_OTHER_PYTHON)/pkg"

# The soak (not part of `make test`): minutes of messages, task lives and log lines in a child
# interpreter, sampled for growth; SOAK_MINUTES sets its length.
SOAK_MINUTES ?= 10
soak: build
	$(PYTHON) bench/soak.py --minutes $(SOAK_MINUTES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
