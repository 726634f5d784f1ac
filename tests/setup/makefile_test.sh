#!/bin/sh
# Drives the Makefile with a recording cmake, install-deps and program and checks what each
# target asks for: the package set, the configure step with the tests on or off (re-run when one
# build folder switches between the two, skipped otherwise), the targets built, and the job count
# chosen from the cores and the available memory.
# Usage: makefile_test.sh MAKEFILE
set -eu
makefile=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "Makefile test: $*" >&2; exit 1; }
# Nothing from an outer make (`make test JOBS=3`) or the caller's settings reaches these runs.
unset MAKEFLAGS MFLAGS MAKELEVEL JOBS BUILD ASAN_BUILD CMAKE_ARGS ARGS BENCH_ARGS CORES MEMINFO

tree="$work/tree"
mkdir -p "$tree/scripts" "$work/bin"
cp "$makefile" "$tree/Makefile"
echo '{}' > "$tree/package-lock.json"
cat > "$tree/scripts/install-deps" <<'EOF'
#!/bin/sh
echo "install-deps $*" >> "$FAKE_DIR/calls"
EOF
# cmake (first on PATH): a configure step records the tests' switch in the cache the way CMake does for an option,
# keeping the cached value when the command line doesn't give one.
cat > "$work/bin/cmake" <<'EOF'
#!/bin/sh
echo "cmake $*" >> "$FAKE_DIR/calls"
case $1 in --build|--install) exit 0 ;; esac
build=; tests=
while [ $# -gt 0 ]; do
    case $1 in -B) build=$2; shift ;; -DKAVRE_BUILD_TESTS=*) tests=${1#*=} ;; esac
    shift
done
mkdir -p "$build/src"
if [ -z "$tests" ]; then
    tests=$(sed -n 's/^KAVRE_BUILD_TESTS:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null)
fi
echo "KAVRE_BUILD_TESTS:BOOL=${tests:-ON}" > "$build/CMakeCache.txt"
touch "$build/build.ninja"
mkdir -p "$build/bench"
for program in src/kavre bench/one_bench; do
    printf '#!/bin/sh\necho "%s $*" >> "$FAKE_DIR/calls"\n' "${program#*/}" > "$build/$program"
    chmod +x "$build/$program"
done
EOF
chmod +x "$tree/scripts/install-deps" "$work/bin/cmake"
export FAKE_DIR="$work"
PATH="$work/bin:$PATH"
printf 'MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\n' > "$work/meminfo"

# step TARGET [VARIABLE=VALUE...]: runs make with a fresh log; its output goes to $work/out.
step() {
    : > "$work/calls"
    make -s -C "$tree" MEMINFO="$work/meminfo" CORES=4 "$@" \
        > "$work/out" 2>&1 || fail "make $*: $(cat "$work/out")"
}
# expect LINES: the calls of the last step, one per line.
expect() {
    got=$(cat "$work/calls")
    [ "$got" = "$1" ] || fail "$what: expected
$1
got
$got"
}

configure_on="cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRE_WERROR=ON -DKAVRE_BUILD_TESTS=ON"
configure_off="cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRE_WERROR=ON -DKAVRE_BUILD_TESTS=OFF"

# One build folder used both ways: each switch re-runs the configure step, a repeat doesn't.
# `make run` and `make install` install only the run set and build only the program.
what="first make run"; step run
expect "install-deps run
$configure_off
cmake --build build -j 4 --target kavre
kavre "
what="make run again"; step run ARGS=--hidden
expect "cmake --build build -j 4 --target kavre
kavre --hidden"
what="make build after make run"; step build
expect "install-deps test
$configure_on
cmake --build build -j 4"
what="make build again"; step build
expect "cmake --build build -j 4"
what="make install after make build"; step install
expect "$configure_off
cmake --build build -j 4 --target kavre
cmake --install build"
what="make bench after make install"; step bench
expect "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRE_BUILD_TESTS=ON -DKAVRE_BUILD_BENCH=ON
cmake --build build -j 4
one_bench "
what="make run after make bench"; step run
expect "$configure_off
cmake --build build -j 4 --target kavre
kavre "

# A folder that lost its build.ninja is configured again; a changed install-deps runs again.
rm "$tree/build/build.ninja"
touch -d '-1 hour' "$tree/build/.deps-run"
what="make run after build.ninja went"; step run
expect "install-deps run
$configure_off
cmake --build build -j 4 --target kavre
kavre "

# The job count: one per core and per whole GB available, at least one, said when chosen.
step build
# cores, available kB, expected jobs, expected note
while read -r cores kb jobs note; do
    printf 'MemAvailable: %s kB\n' "$kb" > "$work/meminfo"
    what="$cores cores with $kb kB"; step build CORES="$cores"
    grep -q -- "--build build -j $jobs\$" "$work/calls" || fail "$what: $(cat "$work/calls")"
    [ "$(cat "$work/out")" = "$note" ] || fail "$what: said \"$(cat "$work/out")\""
done <<'EOF'
8 16777216 8 make: building with 8 jobs (8 cores, 16.0 GB available)
8 3670016 3 make: building with 3 jobs (8 cores, 3.5 GB available)
8 524288 1 make: building with 1 job (8 cores, 0.5 GB available)
2 33554432 2 make: building with 2 jobs (2 cores, 32.0 GB available)
EOF
what="JOBS=5"; step build JOBS=5
grep -q -- "--build build -j 5\$" "$work/calls" || fail "$what: $(cat "$work/calls")"
[ ! -s "$work/out" ] || fail "$what: said \"$(cat "$work/out")\" for a count it didn't choose"

echo "Makefile test: passed"
