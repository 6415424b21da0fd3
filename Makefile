# The project's commands: `make test` builds and runs the tests, `make demo` runs the examples,
# `make wheel-check` builds the wheel and runs an example against it installed in a fresh venv,
# `make bench` runs the benchmarks in bench/ (not part of `make test`), `make soak` the soak (nor
# that; SOAK_MINUTES=10 by default), `make test-asan` runs
# the tests against an engine built with AddressSanitizer and UndefinedBehaviorSanitizer,
# `make test-other-pythons` builds for the machine's other supported interpreters and runs the
# examples, the end-to-end and child-process tests and the exit-path tests under each
# (`make test-e2e PYTHON=...` one).
PYTHON ?= /usr/bin/python3
BUILD  ?= build
# Compile jobs: one per core, but no more than the free memory holds (a unit's compiler takes up
# to about 700 MB), so that builds running side by side on one machine are not killed for memory.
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

.PHONY: all deps configure build test test-asan demo wheel-check test-e2e test-other-pythons bench soak clean

all: build

deps:
	@bash tools/setup-deps.sh

# A build tree belongs to one interpreter: configured when new, configured afresh when it was made
# for another interpreter than $(PYTHON) (tools/configure_build.py), left as it is otherwise.
configure: deps
	$(PYTHON) tools/configure_build.py $(BUILD)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	$(PYTHON) tools/check_layers.py
	bash tools/check_sources.sh
	$(PYTHON) -m pytest $(PYTEST_JOBS_ARGS) $(PYTEST_ARGS)

# The interpreter is not instrumented: the sanitizer runtimes are preloaded into it, and
# its objects come from malloc so that use after free of host objects is caught too. Leak
# detection is off (the interpreter keeps memory until exit by design).
test-asan: deps
	$(PYTHON) tools/configure_build.py $(ASAN_BUILD) -DRV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	RV_PKG_ROOT=$(abspath $(ASAN_BUILD))/pkg RV_TEST_PKG_ROOT=$(abspath $(ASAN_BUILD))/testpkg \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(PYTHON) -m pytest $(PYTEST_JOBS_ARGS) $(PYTEST_ARGS)

# Under another interpreter than Debian's (PYTHON=..., in a build tree of its own, BUILD=...): the
# examples, then the modules' import checks and the end-to-end and child-process tests, with
# Debian's pytest and its plugins (pure Python) from Debian's folder and plain asserts (its
# assertion rewriting uses syntax-tree classes that 3.12 deprecates, an error under the suite's
# warning filter).
DEBIAN_PYTEST_PATH ?= /usr/lib/python3/dist-packages
test-e2e: demo
	PYTHONPATH=$(DEBIAN_PYTEST_PATH) $(PYTHON) -m pytest --assert=plain $(PYTEST_JOBS_ARGS) \
	  tests/test_modules.py tests/e2e tests/fwmp \
	  tests/qvx/test_daemon_wait_at_exit.py $(PYTEST_ARGS)

# The supported interpreters beside the default one (tools/find_python.sh finds each); each is built
# in a tree of its own, $(BUILD)-py<version>. An interpreter this machine lacks is reported and skipped.
OTHER_PYTHONS ?= 3.12 3.13
test-other-pythons:
	@for v in $(OTHER_PYTHONS); do \
	  if ! py="$$(bash tools/find_python.sh $$v)"; then \
	    echo "NO PYTHON $$v ON THIS MACHINE: SKIPPING ITS BUILD, EXAMPLES, END-TO-END AND CHILD-PROCESS TESTS"; \
	    continue; \
	  fi; \
	  echo "== Python $$v: $$py"; \
	  $(MAKE) --no-print-directory test-e2e PYTHON="$$py" BUILD=$(BUILD)-py$$v || exit 1; \
	done

# The build runs quietly (its output goes to $(BUILD)/demo-build.log, shown only when it fails);
# then each example runs as a user runs it, against the built package.
demo: deps
	@mkdir -p $(BUILD); printf 'make demo: building the engine... '; \
	$(PYTHON) tools/configure_build.py $(BUILD) > $(BUILD)/demo-build.log 2>&1 \
	  && cmake --build $(BUILD) -j $(JOBS) >> $(BUILD)/demo-build.log 2>&1 \
	  || { echo failed; tail -n 40 $(BUILD)/demo-build.log; exit 1; }; \
	echo "done (output in $(BUILD)/demo-build.log)"
	@for f in examples/*.py; do echo "== $$f"; PYTHONPATH=$(RV_PKG_ROOT) $(PYTHON) $$f || exit 1; done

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
	@case " $(BENCH_ARGS) " in "  "|*xprocess*) $(PYTHON) bench/bench_xprocess.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*table*) $(PYTHON) bench/task_table_size.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*many*) $(PYTHON) bench/many_app_tasks.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*idle*) $(PYTHON) bench/idle_cpu.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*growth*) $(PYTHON) bench/growth.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*import*) $(PYTHON) bench/import_cost.py ;; esac
	@case " $(BENCH_ARGS) " in "  "|*instructions*) $(PYTHON) bench/msg_instructions.py ;; esac

# The soak (not part of `make test`): minutes of messages, task lives and log lines in a child
# interpreter, sampled for growth; SOAK_MINUTES sets its length.
SOAK_MINUTES ?= 10
soak: build
	$(PYTHON) bench/soak.py --minutes $(SOAK_MINUTES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
