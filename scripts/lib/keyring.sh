# The Secret Service for a D-Bus session: whether one answers, and starting the keyring daemon as
# one. Sourced by scripts/run and by the tests that need a real keyring.

# A running keyring owns the Secret Service's name. One that the bus could only start on demand is
# not counted: started that way it has no unlocked keyring and would ask for a password.
secret_service_answers() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q "boolean true"
}

# Starts the keyring daemon on the current session bus with its login keyring unlocked by PASSWORD
# (handed over on its standard input only) and waits until it answers as the Secret Service. Sets
# keyring_pid; fails when it does not answer within 10 s.
start_keyring_daemon() {
  printf "%s" "$1" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring_pid=$!
  for _ in $(seq 100); do
    secret_service_answers && return 0
    sleep 0.1
  done
  stop_keyring_daemon
  return 1
}

stop_keyring_daemon() {
  kill "$keyring_pid" 2>/dev/null || true
  wait "$keyring_pid" 2>/dev/null || true
}
