# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test soak install bench lint setup

setup:
	@scripts/setup

# Release build, then the service in the foreground.
run: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@./build/release/bin/orvi serve

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, the lint
# checks, then every test.
test: setup
	@cmake --preset debug-asan >/dev/null
	@cmake --build --preset debug-asan -j $(JOBS)
	@scripts/lint
	@ctest --preset debug-asan -j $(JOBS)

# Release build, then the programs, the tray's icon and its desktop entry
# into the user's own folders (scripts/install says where).
install: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@scripts/install build/release/bin

# The heavy variants of the reliability suite and the fuzz targets (clang);
# prints its figures.
soak: setup
	@cmake --preset debug-asan >/dev/null
	@cmake --build --preset debug-asan -j $(JOBS)
	@JOBS=$(JOBS) scripts/soak

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@scripts/bench build/bench

lint:
	@scripts/lint
