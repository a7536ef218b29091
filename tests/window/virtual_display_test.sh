#!/usr/bin/env bash
# The window tests' virtual X server keeps a client that is still connecting when the last other
# client leaves. A test starts its next program the moment the one before it ended; a server that
# reset as its last client left dropped the newcomer, whose display then could not be opened (one
# connection in a few hundred on a busy machine). Here a connection is opened and its greeting
# held back while a whole client connects and leaves: three seconds later it must still be open.
probe="$1"
source "$(dirname "$0")/common.sh"
under_xvfb bash "$0" "$@"

/usr/bin/python3 - "$probe" <<'CHECK' || fail "the virtual X server dropped a client that was still connecting"
import os, select, socket, subprocess, sys

display = os.environ["DISPLAY"].lstrip(":").split(".")[0]
connecting = socket.socket(socket.AF_UNIX)
connecting.connect(f"/tmp/.X11-unix/X{display}")
left = subprocess.run([sys.argv[1], "wait", "No such window", "0"], capture_output=True, text=True)
if "cannot open the display" in left.stderr:
    sys.exit("the leaving client could not open the display")
readable, _, _ = select.select([connecting], [], [], 3)
sys.exit(1 if readable and connecting.recv(1) == b"" else 0)
CHECK
echo "virtual display test passed"
