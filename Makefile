# Two commands for a newcomer: `make run` and `make test`. Both install missing Debian packages
# first (scripts/install-deps), then configure with CMake and Ninja and build. `make run` builds
# only the program. The package check is skipped while its stamp is newer than the package list.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build run test test-fast test-asan bench fuzz install clean

all: build

DEPS_STAMP := $(BUILD)/.deps-installed

deps: $(DEPS_STAMP)

$(DEPS_STAMP): scripts/install-deps
	@scripts/install-deps
	@mkdir -p $(@D) && touch $@

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRE_WERROR=ON $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kavre
	$(BUILD)/src/kavre $(ARGS)

# Every test: the regular build, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer. The end-to-end runs of the real tools (streamlink recording a live
# stream) run once, in the regular build; the shell's and the page's tests aren't built there.
END_TO_END_TESTS := RecordingEndToEnd|RecordingChatEndToEnd|WatchRecordTest|WrapperStreamlink|CaptureAttemptStreamlink|OpenLinkEndToEnd
test: test-fast test-asan

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRE_WERROR=ON \
	    -DKAVRE_SANITIZE=address,undefined -DKAVRE_BUILD_SHELL=OFF $(CMAKE_ARGS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 900 \
	    -E '$(END_TO_END_TESTS)'

# The page's browser tests, the shell's and the end-to-end tests pinned to two cores beside a CPU
# and memory hog on the same cores, LOAD_ROUNDS rounds in a row, stopping at the first failure
# (scripts/test-load). Runs what the build folder holds: `make build` first.
LOAD_ROUNDS ?= 5
LOAD_CPUS   ?= 0,1
.PHONY: test-load
test-load:
	BUILD=$(BUILD) ROUNDS=$(LOAD_ROUNDS) CPUS=$(LOAD_CPUS) END_TO_END_TESTS='$(END_TO_END_TESTS)' \
	    scripts/test-load

bench: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRE_BUILD_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# Builds the libFuzzer targets with clang and AddressSanitizer (clang 14 cannot build the
# coroutine code with UBSan), kavre_core instrumented for coverage, and runs each for
# FUZZ_SECONDS on its seeds (tests/fuzz/seeds/<name>/). New inputs are kept in the build
# folder's corpus/<name>/, which the next run starts from.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
	    -DCMAKE_CXX_COMPILER=clang++-14 -DKAVRE_FUZZ=ON -DKAVRE_SANITIZE=address \
	    -DKAVRE_BUILD_TESTS=OFF -DKAVRE_BUILD_SHELL=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for f in $(FUZZ_BUILD)/tests/fuzz/*_fuzz; do echo "== $$f"; \
	    name=$$(basename $$f _fuzz); mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	    seeds=tests/fuzz/seeds/$$name; [ -d $$seeds ] || seeds=; \
	    $$f -max_total_time=$(FUZZ_SECONDS) $(FUZZ_ARGS) $(FUZZ_BUILD)/corpus/$$name $$seeds \
	        || exit 1; done

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
