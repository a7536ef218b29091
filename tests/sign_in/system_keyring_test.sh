#!/usr/bin/env bash
# The system keyring tests of sign_in_tests against a real keyring daemon in a private D-Bus
# session and a temporary HOME, and once more with no Secret Service at all.
set -euo pipefail
tests_binary="$1"
# The tests to run with the daemon and without any Secret Service.
with_daemon="${2:-SystemKeychain.*}"
without_service="${3:-SystemKeychainWithoutService.*}"
export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME"' EXIT
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$HOME/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# Inside the session: start the daemon with the login keyring unlocked, run the tests, stop it.
dbus-run-session -- bash -c '
  set -euo pipefail
  printf "%s" "keyring-test-password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  daemon_pid=$!
  for _ in $(seq 100); do
    owned=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -c "boolean true" || true)
    [[ "$owned" == 1 ]] && break
    sleep 0.1
  done
  [[ "$owned" == 1 ]] || { echo "FAIL: the keyring daemon did not start" >&2; kill "$daemon_pid"; exit 1; }
  status=0
  VELTRANO_TEST_KEYRING=daemon "$1" --gtest_brief=1 --gtest_filter="$2" || status=$?
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  exit $status
' keyring "$tests_binary" "$with_daemon"

# No session bus at all: nothing answers.
DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME/no-bus" VELTRANO_TEST_KEYRING=absent \
  "$tests_binary" --gtest_brief=1 --gtest_filter="$without_service"
