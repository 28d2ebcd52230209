# make demo   set up .venv from nothing and run the tour in examples/
# make test   set up .venv from nothing and run the test suite
# make bench  run the benchmarks
# make asan   build with AddressSanitizer and UndefinedBehaviorSanitizer, run the tests under them
#
# PYTHON=/path/to/python3.13 chooses the interpreter; otherwise a Python 3.13
# is looked for on PATH and in pyenv's installations.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

PYTHON ?=
VENV ?= .venv
BUILD ?= release
SANITIZE ?= OFF
BIN := $(VENV)/bin

SOURCES := CMakeLists.txt pyproject.toml $(wildcard core/* */*.cpp package/orvel/*)

# Prints the path of a Python 3.13, or explains why there is none and fails.
define find_python
is313() { "$$@" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }; \
if [ -n "$(PYTHON)" ]; then \
	if is313 "$(PYTHON)"; then echo "$(PYTHON)"; exit 0; fi; \
	echo "error: PYTHON=$(PYTHON) is not a working Python 3.13" >&2; exit 1; \
fi; \
for name in python3.13 python3; do \
	if path=$$(command -v $$name) && is313 "$$path"; then echo "$$path"; exit 0; fi; \
done; \
roots="$${PYENV_ROOT:-$$HOME/.pyenv}"; \
if command -v pyenv >/dev/null 2>&1; then roots="$$(pyenv root) $$roots"; fi; \
for root in $$roots; do \
	for path in $$(ls -d "$$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -V -r); do \
		if is313 "$$path"; then echo "$$path"; exit 0; fi; \
	done; \
done; \
for path in /usr/local/bin/python3.13 /usr/bin/python3.13; do \
	if is313 "$$path"; then echo "$$path"; exit 0; fi; \
done; \
echo "error: no Python 3.13 found. Install CPython 3.13, or point to one: make PYTHON=/path/to/python3.13 ..." >&2; \
exit 1
endef

.PHONY: demo test bench asan install clean

$(BIN)/python:
	@python="$$($(find_python))"; \
	echo "creating $(VENV) with $$python"; \
	"$$python" -m venv "$(VENV)"
	$(BIN)/python -m pip install --quiet --upgrade pip
	$(BIN)/python -m pip install --quiet "scikit-build-core>=0.10" cmake ninja

$(VENV)/.installed: $(BIN)/python $(SOURCES)
	ORVEL_SANITIZE=$(SANITIZE) $(BIN)/python -m pip install --quiet --no-build-isolation \
		-C build-dir=build/$(BUILD) ".[test]"
	@touch $@

install: $(VENV)/.installed

demo: install
	$(BIN)/python examples/tour.py

test: install
	$(BIN)/python -m pytest

bench: install
	$(BIN)/python bench/run.py

# The interpreter is not instrumented: preload the sanitizer runtimes, and
# leave leak detection off, since the interpreter keeps memory until exit.
asan:
	$(MAKE) install VENV=.venv-asan BUILD=asan SANITIZE=ON
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
		.venv-asan/bin/python -m pytest -p no:cacheprovider

clean:
	rm -rf build .venv .venv-asan
