#!/usr/bin/env bash
# The system keyring tests of sign_in_tests against a real keyring daemon in a private D-Bus
# session and a temporary HOME, and once more with no Secret Service at all.
set -euo pipefail
tests_binary="$1"
# The tests to run with the daemon and without any Secret Service.
with_daemon="${2:-SystemKeychain.*}"
without_service="${3:-SystemKeychainWithoutService.*}"
export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME" 2>/dev/null || true' EXIT
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$HOME/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# Inside the session: start the daemon with the login keyring unlocked, run the tests, stop it.
dbus-run-session -- bash -c '
  set -euo pipefail
  source "$1"
  start_keyring_daemon keyring-test-password ||
    { echo "FAIL: the keyring daemon did not start" >&2; exit 1; }
  status=0
  VELTRANO_TEST_KEYRING=daemon "$2" --gtest_brief=1 --gtest_filter="$3" || status=$?
  stop_keyring_daemon
  exit $status
' keyring "$(dirname "$0")/../support/desktop.sh" "$tests_binary" "$with_daemon"

# No session bus at all: nothing answers.
DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME/no-bus" VELTRANO_TEST_KEYRING=absent \
  "$tests_binary" --gtest_brief=1 --gtest_filter="$without_service"
