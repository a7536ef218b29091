#!/usr/bin/env bash
# Runs the calculation tests that need an isolated network: in a new network namespace with only
# loopback up, with a fresh HOME. With "nobody", as an unprivileged user (a copy of the test binary
# where that user can run it); that needs root, and is skipped otherwise.
set -euo pipefail
binary=$1
who=$2
filter='Fence*:SelfCheck*:Limits*'

if [[ $who == same ]]; then
  if [[ $(id -u) -ne 0 ]] && ! unshare --user --map-root-user --net true 2>/dev/null; then
    echo "cannot make a network namespace here; skipped"
    exit 0
  fi
  prefix=()
  [[ $(id -u) -eq 0 ]] || prefix=(--user --map-root-user)
  exec unshare "${prefix[@]}" --net bash -c '
    ip link set lo up && ip route add prohibit 192.0.2.1/32
    home=$(mktemp -d)
    trap "rm -rf \"$home\"" EXIT
    HOME=$home VELTRANO_ISOLATED_NETWORK=1 "$1" --gtest_filter="$2" --gtest_brief=1' \
    bash "$binary" "$filter"
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "running as another user needs root; skipped"
  exit 0
fi
place=$(mktemp -d)
trap 'rm -rf "$place"' EXIT
chmod 755 "$place"
cp "$binary" "$place/calculation_tests"
chmod 755 "$place/calculation_tests"
mkdir "$place/home"
chown nobody:nogroup "$place/home"
chmod 700 "$place/home"
exec unshare --net bash -c '
  ip link set lo up && ip route add prohibit 192.0.2.1/32
  cd "$1"
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
    --bounding-set=-all env -i PATH=/usr/bin:/bin LANG=en_US.UTF-8 HOME="$1/home" \
    TMPDIR=/tmp VELTRANO_ISOLATED_NETWORK=1 ./calculation_tests --gtest_filter="$2" --gtest_brief=1' \
  bash "$place" "$filter"
