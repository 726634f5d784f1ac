#!/bin/sh
# Runs a test program as on a machine without a desktop, wherever it is started: in an
# environment of a few plain variables (PATH, TMPDIR, the C locale with UTF-8, an empty HOME of
# its own), on a virtual X server of its own and on a session bus of its own whose configuration
# (session_bus.conf) starts nothing of the machine. Nothing of a desktop session the tests are
# started from reaches them: not its display (X or Wayland), its session bus and the services on
# it (a notification daemon, a tray host, a running Kavre's single-instance name), its XDG
# folders and run-time folder, its proxies or its GTK modules.
# Usage: bare_session.sh PROGRAM [ARGUMENT...]
set -eu
here=$(dirname "$0")
home=$(mktemp -d "${TMPDIR:-/tmp}/kavre-bare-home.XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
status=0
env -i PATH="$PATH" TMPDIR="${TMPDIR:-/tmp}" LANG=C.UTF-8 HOME="$home" \
    xvfb-run -a -s "-screen 0 1280x900x24" \
    dbus-run-session --config-file="$here/session_bus.conf" -- "$@" || status=$?
exit "$status"
