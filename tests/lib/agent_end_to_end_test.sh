#!/usr/bin/env bash
# The agent's end-to-end test of lib_tests inside a private D-Bus session with a keyring daemon (the
# application keeps its device key there across the kill and the restart) and the fake browser as
# the desktop's default browser (it approves the sign-in), under a temporary HOME.
set -euo pipefail
tests_binary="$1"
export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME" 2>/dev/null || true' EXIT
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$HOME/run" FAKE_BROWSER_LOG="$HOME/browser.log"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

dbus-run-session -- bash -c '
  set -euo pipefail
  source "$1"
  use_fake_browser
  start_keyring_daemon keyring-test-password ||
    { echo "FAIL: the keyring daemon did not start" >&2; exit 1; }
  status=0
  VELTRANO_TEST_KEYRING=daemon "$2" --gtest_brief=1 --gtest_filter="AgentEndToEnd.*" || status=$?
  stop_keyring_daemon
  exit $status
' end_to_end "$(dirname "$0")/../support/desktop.sh" "$tests_binary"
