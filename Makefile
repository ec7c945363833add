# The two commands of the project: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Extra ctest arguments, e.g. CTEST_FLAGS='-R TempHome' to run a few tests.
CTEST_FLAGS ?=
# The compiler launcher, looked for when the build is configured: on a new
# machine `deps` installs ccache first, and the very first build then uses
# it already (a launcher that appeared between two builds would make the
# second build everything again).
LAUNCHER    = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# With ccache, paths below the repository root are hashed relative to it and
# the working folder is left out of the hash, so clones share one cache.
ROOT       := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
export CCACHE_BASEDIR   := $(ROOT)
export CCACHE_NOHASHDIR := true

.PHONY: all deps configure build test test-asan run deb bench bench-side bench-million gallery clean

all: build

# The programs the demo runs: the engine, the File Provider host and the
# local S3 peer that serves the demo's folder.
DEMO_TARGETS := kvfs orbisk-fileprovider orbisk-demo-peer
# With a display (or ORBISK_DEMO=app) the demo runs the application too.
ifneq ($(DISPLAY)$(WAYLAND_DISPLAY),)
ifneq ($(ORBISK_DEMO),headless)
DEMO_TARGETS += orbisk orbisk-domains
endif
endif
ifeq ($(ORBISK_DEMO),app)
DEMO_TARGETS += $(filter-out $(DEMO_TARGETS),orbisk orbisk-domains)
endif

deps:
	@echo "== packages the project needs (scripts/install-deps installs what is missing)"
	@scripts/install-deps

configure: deps
	@echo "== configuring the build in $(BUILD)"
	@cmake -S . -B $(BUILD) -G Ninja $(LAUNCHER) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# No test reads the terminal: their standard input is /dev/null.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_FLAGS) </dev/null

# Unit tests once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja $(LAUNCHER) -DORBISK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L unit --timeout 600 $(CTEST_FLAGS) </dev/null

# Builds only what the demo runs; `make test` builds everything.
run: configure
	@echo "== building what the demo runs ($(DEMO_TARGETS)); the first build takes a few minutes"
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@echo "== running the demo (scripts/run-demo)"
	@scripts/run-demo $(BUILD)

# The Debian package of the five programs (orbisk_<version>_amd64.deb in $(BUILD)).
deb: configure
	@cmake --build $(BUILD) -j $(JOBS) --target programs
	@cd $(BUILD) && cpack -G DEB

# The view layer's gallery: a window on a display; without one, PNG and text
# snapshots in $(BUILD)/gallery.
gallery: configure
	@cmake --build $(BUILD) -j $(JOBS) --target ui-gallery
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then $(BUILD)/bin/ui-gallery; \
	else QT_QPA_PLATFORM=offscreen $(BUILD)/bin/ui-gallery --snapshot $(BUILD)/gallery; fi

# The benchmarks are built only here, never by `make build` or `make test`.
# The side-by-side lists 10,000 and 100,000 entries in its rounds, then the
# million-entry row runs on its own (as `make bench-million`).
bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target bench
	@for b in $(BUILD)/bench/bench_*; do \
	  case $$b in */bench_side) args="listings=10000,100000";; *) args="";; esac; \
	  echo "== $$b $$args"; $$b $$args; done
	@echo "== $(BUILD)/bench/bench_side $(BENCH_MILLION_ARGS)"
	@$(BUILD)/bench/bench_side $(BENCH_MILLION_ARGS)

# `ls -l` of 1,000,000 entries, first and second, through both mounts,
# rclone and s3fs (each stopped after list_limit seconds, shown as "> N s"),
# against curl's raw pages, with peak memory; one round.
BENCH_MILLION_ARGS ?= rows=ls listings=1000000 rounds=1 size=64 small=0 list_limit=300
bench-million: configure
	@BUILD=$(BUILD) bench/side-by-side $(BENCH_MILLION_ARGS)

# Both mounts side by side with rclone, s3fs-fuse and curl on a fast loopback
# peer (bench/side-by-side installs the tools it compares with). The listing
# rows go to 100,000 entries here; `make bench-million` (and `make bench`)
# lists 1,000,000.
bench-side: configure
	@BUILD=$(BUILD) bench/side-by-side listings=10000,100000 $(BENCH_SIDE_FLAGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
