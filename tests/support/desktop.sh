# The desktop services a test of the real sign-in needs, each private to the test: a Secret Service
# (the keyring daemon) on the current D-Bus session, and a fake web browser as the default handler
# of http and https URLs in the test's XDG configuration. Sourced by test scripts.

# Starts the keyring daemon with its login keyring unlocked on the current session bus and waits
# until it answers as the Secret Service. Sets keyring_pid.
start_keyring_daemon() {
  local owned=0
  printf "%s" "keyring-test-password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring_pid=$!
  for _ in $(seq 100); do
    owned=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -c "boolean true" || true)
    [[ "$owned" == 1 ]] && return 0
    sleep 0.1
  done
  echo "FAIL: the keyring daemon did not start" >&2
  kill "$keyring_pid" 2>/dev/null || true
  return 1
}

stop_keyring_daemon() {
  kill "$keyring_pid" 2>/dev/null || true
  wait "$keyring_pid" 2>/dev/null || true
}

# Registers fake_browser.py as the default browser under XDG_DATA_HOME and XDG_CONFIG_HOME; it
# approves every sign-in it is shown and writes its steps to the file FAKE_BROWSER_LOG names.
use_fake_browser() {
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
  cat >"$XDG_DATA_HOME/applications/fake-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Fake Browser
Exec=/usr/bin/python3 $here/fake_browser.py %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF
  cat >"$XDG_CONFIG_HOME/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=fake-browser.desktop
x-scheme-handler/https=fake-browser.desktop
EOF
}
