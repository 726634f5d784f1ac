#!/bin/sh
# The format check passes on a well-formatted tree and names the one file of a planted
# misformat; a tree it can't check is an error of its own, not a pass.
# Usage: check_format_test.sh CHECK_FORMAT SOURCE_DIR
set -eu
check=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-format test: $*" >&2; exit 1; }

mkdir -p "$work/tree/src/app" "$work/tree/tests"
cp "$source/.clang-format" "$work/tree/"
printf 'int add(int a, int b)\n{\n    return a + b;\n}\n' > "$work/tree/src/app/good.cpp"
printf '#pragma once\nint add(int a, int b);\n' > "$work/tree/tests/good.hpp"
"$check" "$work/tree" || fail "a formatted tree was refused"

printf 'int  sub(int a,int b){return a-b;}\n' > "$work/tree/src/app/bad.cpp"
if "$check" "$work/tree" 2> "$work/err"; then fail "a planted misformat passed"; fi
grep -q 'src/app/bad.cpp' "$work/err" || fail "the misformatted file isn't named: $(cat "$work/err")"
if grep -q 'good' "$work/err"; then fail "a formatted file was named: $(cat "$work/err")"; fi

"$check" --fix "$work/tree" && "$check" "$work/tree" || fail "--fix didn't mend the tree"

rm "$work/tree/.clang-format"
set +e
"$check" "$work/tree" 2>/dev/null
code=$?
set -e
[ "$code" -eq 2 ] || fail "a tree without .clang-format gave $code, not 2"
