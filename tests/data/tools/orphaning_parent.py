"""Runs a command under a middle process that a test can kill, so that the command loses its
parent while this process still reaps it (it is a child subreaper).

    orphaning_parent.py [--no-parent-id] -- COMMAND...

The middle process starts COMMAND with KAVRE_PARENT_PID set to the middle's own id (removed
with --no-parent-id) and all standard streams inherited. Lines on standard output:
    middle <pid>     the process to kill
    exit <code>      COMMAND's exit code once it has ended (minus the signal that ended it)"""

import ctypes
import os
import subprocess
import sys

PR_SET_CHILD_SUBREAPER = 36

MIDDLE = """
import os, subprocess, sys
env = dict(os.environ)
if sys.argv[1] == "id":
    env["KAVRE_PARENT_PID"] = str(os.getpid())
else:
    env.pop("KAVRE_PARENT_PID", None)
sys.exit(subprocess.Popen(sys.argv[2:], env=env).wait())
"""


def main():
    args = sys.argv[1:]
    parent_id = "id"
    if args and args[0] == "--no-parent-id":
        parent_id = "none"
        args = args[1:]
    if args and args[0] == "--":
        args = args[1:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    middle = subprocess.Popen([sys.executable, "-c", MIDDLE, parent_id, *args])
    print("middle", middle.pid, flush=True)
    while True:
        pid, status = os.wait()
        code = os.waitstatus_to_exitcode(status)
        # The middle ending by itself passes on COMMAND's code: COMMAND ended under it.
        if pid != middle.pid or code >= 0:
            print("exit", code, flush=True)
            return 0


if __name__ == "__main__":
    sys.exit(main())
