# Two commands for a newcomer: `make run` and `make test`. Each installs the Debian packages it
# is missing first (scripts/install-deps: `run` installs what building and running the program
# needs, `test` adds the tests' libraries, tools and browser), then configures with CMake and
# Ninja and builds. `make run` and `make install` configure without the tests and build only the
# program; `make`, `make test` and `make bench` configure with them. Switching between the two
# re-runs the configure step in the same build folder. A package check is skipped while its stamp
# is newer than the script.
BUILD      ?= build
ASAN_BUILD ?= build-asan
CMAKE_ARGS ?=

# The default job count: one per core, but no more than one per GB of available memory (the
# larger compile units need close to that), and at least one. JOBS=N chooses it instead.
MEMINFO ?= /proc/meminfo
CORES   := $(shell nproc 2>/dev/null || echo 1)
MEM_KB  := $(shell awk '/^MemAvailable:/ { print $$2 }' $(MEMINFO) 2>/dev/null)
ifeq ($(origin JOBS),undefined)
ifneq ($(MEM_KB),)
JOBS      := $(shell awk -v c=$(CORES) -v m=$(MEM_KB) 'BEGIN { j = int(m / 1048576); if (c < j) j = c; if (j < 1) j = 1; print j }')
JOBS_NOTE := make: building with $(JOBS) $(if $(filter 1,$(JOBS)),job,jobs) ($(CORES) cores, $(shell awk -v m=$(MEM_KB) 'BEGIN { printf "%.1f", m / 1048576 }') GB available)
else
JOBS      := $(CORES)
JOBS_NOTE := make: building with $(JOBS) $(if $(filter 1,$(JOBS)),job,jobs) ($(CORES) cores, available memory unknown)
endif
endif

.PHONY: all deps deps-run jobs build run test test-fast test-asan bench fuzz install clean

all: build

# Packages: the run set for the program alone, the test set (which includes the run set) for
# everything else. The test set's check also runs `npm ci` when the lockfile changed.
RUN_DEPS  := $(BUILD)/.deps-run
TEST_DEPS := $(BUILD)/.deps-test

deps-run: $(RUN_DEPS)
deps: $(TEST_DEPS)

$(RUN_DEPS): scripts/install-deps
	@scripts/install-deps run
	@mkdir -p $(@D) && touch $@

$(TEST_DEPS): scripts/install-deps package-lock.json
	@scripts/install-deps test
	@mkdir -p $(@D) && touch $@

# Says once per make how many jobs the build uses, when the Makefile chose the number.
jobs:
	$(if $(JOBS_NOTE),@echo "$(JOBS_NOTE)",@:)

# $(call configure,ON|OFF): configures $(BUILD) with the tests on or off, unless it already is.
# The cached KAVRE_BUILD_TESTS says how the folder was last configured.
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRE_WERROR=ON
configure = @if [ -f $(BUILD)/build.ninja ] && \
	    grep -qx 'KAVRE_BUILD_TESTS:BOOL=$(1)' $(BUILD)/CMakeCache.txt 2>/dev/null; then :; else \
	    echo "make: configuring $(BUILD) with KAVRE_BUILD_TESTS=$(1)"; \
	    $(CONFIGURE) -DKAVRE_BUILD_TESTS=$(1) $(CMAKE_ARGS); fi

build: deps jobs
	$(call configure,ON)
	cmake --build $(BUILD) -j $(JOBS)

run: deps-run jobs
	$(call configure,OFF)
	cmake --build $(BUILD) -j $(JOBS) --target kavre
	$(BUILD)/src/kavre $(ARGS)

# Every test: the regular build, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer. The end-to-end runs of the real tools (streamlink recording a live
# stream) run once, in the regular build; the shell's and the page's tests aren't built there.
END_TO_END_TESTS := RecordingEndToEnd|FinishSoundEndToEnd|FinishFormatsEndToEnd|RecordingChatEndToEnd|LiveCutRecordingEndToEnd|WatchRecordTest|WrapperStreamlink|CaptureAttemptStreamlink|OpenLinkEndToEnd
# The cut suites that make media with the real ffmpeg and cut, fetch or align it run once too:
# nearly all their time is ffmpeg's, which the sanitizers don't see, and the code they drive is
# checked under the sanitizers by the unit tests of its plans, parsers and jobs.
REAL_MEDIA_TESTS := ^(ArchiveCut|PastCutJob|LiveCut|RealCut|MarkedCut|CutKeyframeWindows|ClipJob|WindowFetch|ArchiveRoute|ArchiveAlignment|PartCutFiles)\.
# So do the finish's longest tables of real conversions, its run beside busy loops (a matter of
# priorities, not of memory) and the fill's kill at every step (the same fill again and again):
# the finish's and the fill's other real-media cases, which take the same roads through their
# code, and their runs with a stand-in ffmpeg stay under the sanitizers.
LONG_MEDIA_TESTS := ^(Finishing\.(APartWhoseFormatChangesInsideItIsJoinedPieceByPiece|APartOfAnotherFormatOrWithOneMoreStreamJoinsTheOthers|AFinishBesideCapturesOnABusyProcessorEndsDone)|ArchiveFillTest\.AKillAtAnyStepLeavesTheRecordingWhole)$$
#
# CTest shares the cores out in halves (its resource allocation, a resource "cores" of two slots
# per job, written into the build folder): a test that computes takes two slots, one whose time
# is mostly spent waiting on real processes (the shell's and the browser's tests, a fifth to a
# half of a core each) takes one, so two of those run where one of the others would
# (tests/CMakeLists.txt gives each test its share).
# $(call ctest_in,FOLDER): ctest on FOLDER's tests with that allocation.
ctest_in = printf '{"version":{"major":1,"minor":0},"local":[{"cores":[{"id":"0","slots":%d}]}]}\n' \
	    $$((2 * $(JOBS))) > $(abspath $(1))/ctest-cores.json && \
	    ctest --test-dir $(1) --output-on-failure -j $$((2 * $(JOBS))) \
	    --resource-spec-file $(abspath $(1))/ctest-cores.json
#
# The sanitizer build compiles at the lowest priority while the regular tests run: those spend
# much of their time waiting on real tools, streams and browsers, and leave cores idle.
FAST_TESTS = $(call ctest_in,$(BUILD)) --timeout 600
test: build $(ASAN_BUILD)/build.ninja
	@echo "make: building $(ASAN_BUILD) at low priority beside the tests (its output: $(ASAN_BUILD)/build.log)"
	@nice -n 19 cmake --build $(ASAN_BUILD) -j $(JOBS) > $(ASAN_BUILD)/build.log 2>&1 & asan=$$!; \
	    $(FAST_TESTS); fast=$$?; \
	    wait $$asan; built=$$?; \
	    if [ $$built -ne 0 ]; then cat $(ASAN_BUILD)/build.log; echo "make: $(ASAN_BUILD) failed to build" >&2; fi; \
	    [ $$fast -eq 0 ] && [ $$built -eq 0 ]
	$(MAKE) --no-print-directory test-asan

test-fast: build
	$(FAST_TESTS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRE_WERROR=ON \
	    -DKAVRE_SANITIZE=address,undefined -DKAVRE_BUILD_SHELL=OFF $(CMAKE_ARGS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	@export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1; \
	    $(call ctest_in,$(ASAN_BUILD)) --timeout 900 -E '$(END_TO_END_TESTS)|$(REAL_MEDIA_TESTS)|$(LONG_MEDIA_TESTS)'

# The whole regular test suite pinned to two cores beside a CPU and memory hog on the same cores,
# LOAD_ROUNDS rounds in a row, stopping at the first failure (scripts/test-load; LOAD_TESTS, a
# ctest -R pattern, runs a part of it). Runs what the build folder holds: `make build` first.
LOAD_ROUNDS ?= 5
LOAD_CPUS   ?= 0,1
LOAD_TESTS  ?=
.PHONY: test-load
test-load:
	BUILD=$(BUILD) ROUNDS=$(LOAD_ROUNDS) CPUS=$(LOAD_CPUS) TESTS='$(LOAD_TESTS)' scripts/test-load

# The benchmarks use the tests' fixtures, so the build folder is configured with the tests.
bench: deps jobs
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRE_BUILD_TESTS=ON \
	    -DKAVRE_BUILD_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# Builds the libFuzzer targets with clang and AddressSanitizer (clang 14 cannot build the
# coroutine code with UBSan), the core they reach instrumented for coverage, and runs each for
# FUZZ_SECONDS on its seeds (tests/fuzz/seeds/<name>/). New inputs are kept in the build
# folder's corpus/<name>/, which the next run starts from. Every target must have seeds: a
# missing or empty seed folder stops the run before anything is built (tests/fuzz/chat_seeds.py
# writes those of the chat and cut targets). FUZZ_CMAKE_ARGS adds to the configure step (CI's
# quick build). `make fuzz-build` only builds them.
FUZZ_BUILD      ?= build-fuzz
FUZZ_SECONDS    ?= 60
FUZZ_CMAKE_ARGS ?=
.PHONY: fuzz-build
fuzz-build: jobs
	@missing=; for src in tests/fuzz/*_fuzz.cpp; do name=$$(basename $$src _fuzz.cpp); \
	    [ -n "$$(ls -A tests/fuzz/seeds/$$name 2>/dev/null)" ] || missing="$$missing $$name"; \
	    done; [ -z "$$missing" ] || { echo "no seeds in tests/fuzz/seeds/ for:$$missing" >&2; \
	    exit 1; }
	@scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
	    -DCMAKE_CXX_COMPILER=clang++-14 -DKAVRE_FUZZ=ON -DKAVRE_SANITIZE=address \
	    -DKAVRE_BUILD_TESTS=OFF -DKAVRE_BUILD_SHELL=OFF $(FUZZ_CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kavre_fuzzers

# The targets run $(JOBS) at a time (each one a single process), each one's output kept in
# $(FUZZ_BUILD)/logs/<name>.log and shown when it fails.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/logs
	@ls $(FUZZ_BUILD)/tests/fuzz/*_fuzz | xargs -P $(JOBS) -n 1 sh -c '\
	    f=$$1; name=$$(basename $$f _fuzz); mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	    seeds=tests/fuzz/seeds/$$name; log=$(FUZZ_BUILD)/logs/$$name.log; \
	    [ -n "$$(ls -A $$seeds 2>/dev/null)" ] || { echo "no seeds in $$seeds" >&2; exit 255; }; \
	    if $$f -max_total_time=$(FUZZ_SECONDS) $(FUZZ_ARGS) $(FUZZ_BUILD)/corpus/$$name $$seeds \
	        > $$log 2>&1; then echo "== $$name: $$(grep -o "Done [0-9]* runs.*" $$log)"; \
	    else cat $$log; echo "== $$name failed (its output: $$log)" >&2; exit 255; fi' sh

# The program, its process-group guard, its desktop entry and icons; no tests are built.
install: deps-run jobs
	$(call configure,OFF)
	cmake --build $(BUILD) -j $(JOBS) --target kavre
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
