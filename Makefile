# vorn's front door. `make test` and `make run` work on a fresh Debian 12 machine.
SHELL := /bin/bash
# Each compiler job of this tree can reach about 1.2 GB, so the job count follows free memory as
# well as cores: min(nproc, MemAvailable / 1.5 GB), at least 1. `make JOBS=n` overrides it.
JOBS ?= $(shell awk -v cores=$$(nproc) '/^MemAvailable:/ { jobs = int($$2 / 1572864); \
  if (jobs > cores) jobs = cores; if (jobs < 1) jobs = 1; print jobs; found = 1 } \
  END { if (!found) print cores }' /proc/meminfo 2>/dev/null || nproc)
TEST_BUILD := build/test
RELEASE_BUILD := build/release
SOAK_BUILD := build/soak
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build test capacity check run cluster bench soak fuzz format clean configure-test configure-release

all: build

deps:
	@scripts/install-deps

# The sanitizer build compiles at -O0: measured on this tree it compiles in 56% of the CPU time of
# -O1 and runs the same tests with the same results (they take about twice as long). Its debug
# information is line tables only (-g1): sanitizer reports keep their files and lines, and the
# heavy files compile in about 10% less CPU time than with full debug information.
# The test programs compile in batches of sixteen files (VORN_UNITY): most of a test file's compile
# time is template code every file of a program generates again (batches of eight took 22% less
# CPU time than batches of four for a cold build, sixteen 4-29% less than eight in two side-by-side
# cold builds on a shared machine). `cmake -DVORN_UNITY=OFF build/test` switches a tree to single
# files, which is quicker when editing one test file.
# A tree configured by an older Makefile is configured again with these flags.
VORN_UNITY ?= ON
VORN_UNITY_BATCH ?= 16
$(TEST_BUILD)/build.ninja: Makefile | deps
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVORN_SANITIZE=ON -DVORN_BUILD_TESTS=ON \
	  -DVORN_UNITY=$(VORN_UNITY) \
	  -DVORN_UNITY_BATCH=$(VORN_UNITY_BATCH) >/dev/null
	@touch $@

$(RELEASE_BUILD)/build.ninja: | deps
	@cmake -S . -B $(RELEASE_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON >/dev/null

configure-test: deps $(TEST_BUILD)/build.ninja
configure-release: deps $(RELEASE_BUILD)/build.ninja

build: configure-test
	@cmake --build $(TEST_BUILD) -j $(JOBS)

# CTest starts the tests it knows to be long first, from the times it keeps of earlier runs. A tree
# without them (a fresh clone) starts from tests/test-costs.txt, the times of the tests over three
# seconds in a run on two cores, so its longest tests do not start last and run on alone. When a
# test fails, the failures are repeated at the end, where a long log's reader looks first.
COST_DATA := $(TEST_BUILD)/Testing/Temporary/CTestCostData.txt
test: build
	@[ -f $(COST_DATA) ] || { mkdir -p $(dir $(COST_DATA)) && cp tests/test-costs.txt $(COST_DATA); }
	@cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE 'soak|capacity' || \
	  { $(CURDIR)/scripts/test-failures .; exit 1; }

# A node filled to its limits (hundreds of jails on one daemon, rolling updates of 100 replicas):
# tens of minutes each on two cores, so `make test` leaves them out.
capacity: build
	@cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -L capacity

# The long simulation runs are CPU-bound: they get their own sanitizer tree at -O1, where a seed
# runs several times faster than in the -O0 test tree, and build only the two test programs.
$(SOAK_BUILD)/build.ninja: Makefile | deps
	@cmake -S . -B $(SOAK_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVORN_SANITIZE=ON -DVORN_BUILD_TESTS=ON \
	  -DVORN_UNITY=$(VORN_UNITY) \
	  -DVORN_UNITY_BATCH=$(VORN_UNITY_BATCH) >/dev/null
	@touch $@

soak: deps $(SOAK_BUILD)/build.ninja
	@cmake --build $(SOAK_BUILD) -j $(JOBS) --target vorn-raft-tests vorn-cluster-tests
	@cd $(SOAK_BUILD) && VORN_SOAK=1 ctest --output-on-failure -j $(JOBS) -L soak

release: configure-release
	@cmake --build $(RELEASE_BUILD) -j $(JOBS)

# `make run` builds what it runs: the daemon, the CLI and the host stand-ins (no benchmark).
run: configure-release
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target vornd-program vorn vorn-hostsim
	@scripts/run-dev $(RELEASE_BUILD)

# Three simulated hosts with real networking, one vornd each, joined into one cluster (needs root).
# `make cluster` builds the two programs it needs and starts them; `scripts/cluster status` and
# `scripts/cluster stop` follow.
cluster: configure-release
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target vornd-program vorn-hostsim
	@scripts/cluster start $(RELEASE_BUILD)

bench: release
	@scripts/install-deps --bench
	@scripts/run-bench $(RELEASE_BUILD)

fuzz:
	@scripts/run-fuzz

# The C++ files `make format` rewrites and `make check` verifies.
FORMAT_FILES := find src tools bench tests fuzz \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null

format:
	@$(FORMAT_FILES) | xargs -r clang-format -i

# Run by CI after `make test`: every C++ file is formatted as .clang-format says, no test or
# benchmark binds a fixed port, each library includes only itself and the libraries its DEPS name,
# docs/architecture.md's floor table is the one the DEPS give, the engine backend parses no
# consensus, gRPC, vornd or node agent header and the node seam no agent, runtime or storage header
# (read from the test tree's compile commands), and the patterns docs/conventions.md forbids
# (descriptors closed by hand, whole files outside the file module, temporaries inside co_await,
# real time outside a Clock). The two check scripts are first run over sample trees of their own,
# so a rule that stops matching fails here.
check: configure-test
	@$(FORMAT_FILES) | xargs -r clang-format --dry-run -Werror
	@scripts/check-test-ports
	@scripts/check-scripts-test
	@scripts/check-patterns
	@scripts/check-libraries $(TEST_BUILD) $(JOBS)

clean:
	rm -rf build
