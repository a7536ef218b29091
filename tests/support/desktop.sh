# The desktop services a test of the real sign-in needs, each private to the test: a Secret Service
# (the keyring daemon) on the current D-Bus session, and a fake web browser as the default handler
# of http and https URLs in the test's XDG configuration. Sourced by test scripts.

source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../../scripts/lib/keyring.sh"

# Registers fake_browser.py as the default browser under XDG_DATA_HOME and XDG_CONFIG_HOME. It writes
# every address it is given to the file FAKE_BROWSER_LOG names, one a line as "address <URL>",
# fetches none but plain HTTP ones on 127.0.0.1, approves every sign-in it is shown there and writes
# its steps to the same file.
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
