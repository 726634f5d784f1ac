#!/bin/sh
# Installs the built program into a temporary prefix and checks what a desktop finds there: the
# program, a desktop entry that desktop-file-validate accepts without a remark, and the
# application icon as SVG and as PNG files of the sizes their folders name.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/kavre" ] || fail "bin/kavre missing"

entry="$prefix/share/applications/app.kavre.recorder.desktop"
[ -f "$entry" ] || fail "desktop entry missing"
remarks=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $remarks"
[ -z "$remarks" ] || fail "desktop-file-validate: $remarks"
grep -qx 'StartupWMClass=app.kavre.recorder' "$entry" || fail "StartupWMClass is not the application id"
grep -qx 'Icon=app.kavre.recorder' "$entry" || fail "Icon is not the application id"

icons="$prefix/share/icons/hicolor"
grep -q '<svg' "$icons/scalable/apps/app.kavre.recorder.svg" || fail "scalable icon missing"
for size in 16 32 48 64 128 256; do
    png="$icons/${size}x${size}/apps/app.kavre.recorder.png"
    [ -f "$png" ] || fail "$png missing"
    # The PNG header: signature, then IHDR's width and height as big-endian 32-bit numbers.
    header=$(od -A n -t x1 -N 24 "$png" | tr -d ' \n')
    [ "${header%"${header#????????????????}"}" = "89504e470d0a1a0a" ] || fail "$png is not a PNG"
    width=$((0x$(echo "$header" | cut -c33-40)))
    height=$((0x$(echo "$header" | cut -c41-48)))
    [ "$width" -eq "$size" ] && [ "$height" -eq "$size" ] ||
        fail "$png is ${width}x${height}, not ${size}x${size}"
done
echo "install test: passed"
