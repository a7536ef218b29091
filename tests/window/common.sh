# Shared by the window tests: a private X server, a clean environment, fail().
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
# under_xvfb COMMAND…: runs COMMAND (the calling script again) under a virtual X server of its own,
# unless this already is that run. The server never resets: by default it resets when its last
# client leaves and drops a client that connects meanwhile, as a test's next program does when it
# starts the moment the one before it ended.
under_xvfb() {
  [[ -n "${VELTRANO_UNDER_XVFB:-}" ]] && return 0
  exec env VELTRANO_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" "$@"
}
# Empties the test's artifacts folder (creating it), so that what a run leaves is its own.
fresh_artifacts() { rm -rf "${artifacts:?}" && mkdir -p "$artifacts"; }
export LANG=en_US.UTF-8
export HOME="$(mktemp -d)"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config"
export XDG_RUNTIME_DIR="$HOME/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The desktop prefers reduced motion, as a user can set it (GTK's animations off, which the web
# view gives the page as prefers-reduced-motion): the sign-in artwork, the only thing the page
# moves for it, is drawn once instead of up to 30 times a second in software, which took more
# than a core for as long as a test stood on the sign-in screen. A test that sets
# WINDOW_TEST_MOTION=full first keeps the desktop's default, the animated artwork.
if [[ "${WINDOW_TEST_MOTION:-reduced}" != full ]]; then
  mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
  printf '[Settings]\ngtk-enable-animations=false\n' >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
fi
# WebKit's web-process sandbox needs user namespaces, which containers and CI runners often lack.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
unset APP_MODE SIGN_IN_URL EXCHANGE_WS_URL EXCHANGE_HTTP_URL LOOPBACK_CALLBACK_URL_TEMPLATE ALLOW_INSECURE_LOCALHOST
