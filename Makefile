# Two commands matter: `make demo` runs the agent, `make test` passes every test.
BUILD ?= build
BUILD_WIN ?= build-win
JOBS ?= 2
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# A compiler cache where there is one (CCACHE= turns it off): a fresh checkout of sources an
# earlier checkout compiled builds from it. Paths are hashed relative to the checkout, and in
# depend mode a miss costs no extra preprocessor run.
CCACHE ?= $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_DEPEND := 1
LAUNCHER := -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
else
LAUNCHER := -UCMAKE_CXX_COMPILER_LAUNCHER
endif

.PHONY: all deps configure build test test-serial windows-build lint unit-test e2e-test demo demo-windows windows windows-check windows-test bench clean
.PHONY: deb msi package-check soak

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(LAUNCHER) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

unit-test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure --timeout 120

# The end-to-end tests mostly wait on the agent and the backend: several workers pay even on two cores.
# Tests of one xdist group (the real Docker engine's) share a worker, so they share one daemon.
E2E_WORKERS ?= 4
e2e-test: build
	/usr/bin/python3 -m pytest -q tools/dev-backend/tests
	ZARVO_AGENT_BINARY=$(abspath $(BUILD))/zarvo-agent /usr/bin/python3 -m pytest -q -n $(E2E_WORKERS) --dist loadgroup tests/e2e

# Every check of both builds, the suites that mostly wait running beside the builds
# (scripts/test-all); `make test-serial` runs the same steps one after another.
test: deps
	bash scripts/test-all

test-serial: lint unit-test e2e-test windows-test windows-check package-check sanitize-test fuzz-check

lint:
	bash scripts/lint-time

# The backend and the agent in the foreground, their files under $(BUILD)/demo; prints the
# console's URL. Ctrl+C stops both.
demo: build
	bash scripts/demo $(abspath $(BUILD))

# The Windows agent under Wine against the same backend (joined when `make demo` runs).
demo-windows: windows
	bash scripts/demo-windows $(abspath $(BUILD_WIN)) $(abspath $(BUILD))

windows: deps
	cmake -S . -B $(BUILD_WIN) -G Ninja $(LAUNCHER) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_WIN) -j$(JOBS) --target zarvo-agent
	@ls -l $(BUILD_WIN)/zarvo-agent.exe

# The Windows executable starts under Wine and prints its version line.
windows-check: windows
	bash scripts/wine-check $(abspath $(BUILD_WIN))/zarvo-agent.exe

# Everything of the Windows build: the agent, its unit tests and their helper programs.
windows-build: deps
	cmake -S . -B $(BUILD_WIN) -G Ninja $(LAUNCHER) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_WIN) -j$(JOBS)

# The unit tests of the Windows build, under Wine, and the Windows agent end to end.
windows-test: windows-build
	bash scripts/wine-test $(abspath $(BUILD_WIN))
	bash scripts/wine-e2e $(abspath $(BUILD_WIN))

# Installable packages, built offline: a .deb (dpkg-deb) and a Windows installer (wixl).
PACKAGES ?= $(BUILD)/packages
deb: build
	bash packaging/deb/build-deb.sh $(BUILD)/zarvo-agent $(PACKAGES)

msi: windows
	bash packaging/msi/build-msi.sh $(BUILD_WIN)/zarvo-agent.exe $(PACKAGES)

# Each package's contents, and an install and removal: the .deb into a scratch root, the .msi
# under Wine.
package-check: deb msi
	bash packaging/deb/check-deb.sh $$(ls -t $(PACKAGES)/zarvo-brevanter_*.deb | head -1)
	bash packaging/msi/check-msi.sh $$(ls -t $(PACKAGES)/zarvo-brevanter-*.msi | head -1)

# Pipeline throughput: 1,000,000 events through the agent to a local ingest endpoint.
bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_BENCH=ON -DZARVO_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench -j$(JOBS)
	cmake -S . -B $(BUILD_WIN) -G Ninja $(LAUNCHER) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_WIN) -j$(JOBS) --target zarvo-agent zarvo_scan_bench
	/usr/bin/python3 bench/pipeline_bench.py $(BUILD)-bench/zarvo-agent $(BUILD)-bench/bench/ingest_server --wine-agent $(BUILD_WIN)/zarvo-agent.exe
	/usr/bin/python3 bench/outage_bench.py $(BUILD)-bench/zarvo-agent $(BUILD)-bench/bench/ingest_server
	/usr/bin/python3 bench/ws_round_trip.py $(BUILD)-bench/zarvo-agent
	/usr/bin/python3 bench/control_memory.py $(BUILD)-bench/zarvo-agent
	/usr/bin/python3 bench/idle_cpu.py $(BUILD)-bench/zarvo-agent 60
	$(BUILD)-bench/bench/docker_bench $(abspath tests/fake_docker) --benchmark_min_time=1
	/usr/bin/python3 bench/docker_logs_bench.py $(BUILD)-bench/zarvo-agent
	$(BUILD)-bench/bench/eventlog_bench --benchmark_min_time=1
	$(BUILD)-bench/bench/command_policy_bench --benchmark_min_time=1
	bash bench/windows_scan_bench.sh $(abspath $(BUILD_WIN))

# The long variant of the crash test: 1,000 SIGKILLs of the agent while it ships (KILLS=... and
# CRASH_SEED=... to change or repeat a run; about 12 s a kill). Prints the figures and where its
# JSON summary is.
KILLS ?= 1000
soak: build
	KILLS=$(KILLS) ZARVO_AGENT_BINARY=$(abspath $(BUILD))/zarvo-agent /usr/bin/python3 -m pytest -q -s \
		-p no:cacheprovider tests/e2e/test_crash_consistency.py

clean:
	rm -rf $(BUILD) $(BUILD_WIN) $(BUILD)-bench $(ASAN_BUILD) $(TSAN_BUILD)

# Sanitizer trees, built with clang 14 at -O1: ASan+UBSan for the whole unit-test binary (and
# the fuzz harnesses, linked against the same objects), TSan for the concurrency tests only.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_CXX ?= clang++-14
SAN_FLAGS = -G Ninja $(LAUNCHER) -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DCMAKE_BUILD_TYPE=Sanitize
# Seconds per harness in CI, the harnesses run (empty: all), and the long runs' seconds.
FUZZ_CHECK_SECONDS ?= 60
FUZZERS ?=
FUZZ_SECONDS ?= 600
.PHONY: asan-build tsan-build asan-test tsan-test sanitize-test fuzz-check fuzz

asan-build: deps
	cmake -S . -B $(ASAN_BUILD) $(SAN_FLAGS) -DZARVO_SANITIZE=address -DZARVO_FUZZ=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)

tsan-build: deps
	cmake -S . -B $(TSAN_BUILD) $(SAN_FLAGS) -DZARVO_SANITIZE=thread -DZARVO_BUILD_TESTS=OFF -DZARVO_CONCURRENCY_TESTS=ON
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target zarvo_concurrency_tests

asan-test: asan-build
	cd $(ASAN_BUILD) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/lsan-suppressions.txt \
	  ctest -j$(JOBS) --output-on-failure --timeout 300

tsan-test: tsan-build
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest -j$(JOBS) --output-on-failure --timeout 300

sanitize-test: asan-test tsan-test

# Each harness FUZZ_CHECK_SECONDS over its seed corpus, two at a time; a finding fails the
# target and leaves its reproducer under $(ASAN_BUILD)/fuzz-check/<name>/artifacts/.
fuzz-check: asan-build
	bash scripts/fuzz-run $(ASAN_BUILD) $(FUZZ_CHECK_SECONDS) check $(FUZZERS)

# The long runs: FUZZ_SECONDS each (default 600), the corpus kept between runs.
fuzz: asan-build
	bash scripts/fuzz-run $(ASAN_BUILD) $(FUZZ_SECONDS) long $(FUZZERS)
