#!/bin/sh
# Runs a test program as on a machine without a desktop, wherever it is started: in an
# environment of a few plain variables (PATH, TMPDIR, the C locale with UTF-8, an empty HOME of
# its own), on a virtual X server of its own and on a session bus of its own whose configuration
# (session_bus.conf) starts nothing of the machine. Nothing of a desktop session the tests are
# started from reaches them: not its display (X or Wayland), its session bus and the services on
# it (a notification daemon, a tray host, a running Kavre's single-instance name), its XDG
# folders and run-time folder, its proxies or its GTK modules.
#
# The X server chooses a free display itself (-displayfd) and says its number once it takes
# connections, so any number of these sessions can start at once, as CTest's jobs start them.
# Usage: bare_session.sh PROGRAM [ARGUMENT...]
set -eu
here=$(dirname "$0")
home=$(mktemp -d "${TMPDIR:-/tmp}/kavre-bare-home.XXXXXX")
xvfb=
cleanup() {
    [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; } || true
    rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkfifo "$home/.display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$home/.display" >"$home/.xvfb.log" 2>&1 &
xvfb=$!
display=
read -r display <"$home/.display" || true
if [ -z "$display" ]; then
    cat "$home/.xvfb.log" >&2
    echo "bare_session.sh: the X server didn't start" >&2
    exit 1
fi
rm -f "$home/.display" "$home/.xvfb.log"
status=0
env -i PATH="$PATH" TMPDIR="${TMPDIR:-/tmp}" LANG=C.UTF-8 HOME="$home" DISPLAY=":$display" \
    dbus-run-session --config-file="$here/session_bus.conf" -- "$@" || status=$?
exit "$status"
