# Shared by the window tests: a private X server, a clean environment, fail().
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
export LANG=en_US.UTF-8
export HOME="$(mktemp -d)"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config"
export XDG_RUNTIME_DIR="$HOME/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# WebKit's web-process sandbox needs user namespaces, which containers and CI runners often lack.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
unset APP_MODE SIGN_IN_URL EXCHANGE_WS_URL EXCHANGE_HTTP_URL LOOPBACK_CALLBACK_URL_TEMPLATE ALLOW_INSECURE_LOCALHOST
