#!/usr/bin/env bash
# Runs the calculation tests that need an isolated network: in a new network namespace with only
# loopback up, with a fresh HOME (tests/support/isolated_network.sh). With "nobody", as an
# unprivileged user (a copy of the test binary where that user can run it); that needs root, and is
# skipped otherwise (exit status 77, which ctest counts as a skip).
set -euo pipefail
binary=$1
who=$2
filter='Fence*:SelfCheck*:Limits*'

if [[ $who == same ]]; then
  exec bash "$(dirname "$0")/../support/isolated_network.sh" "$binary" "$filter"
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "running as another user needs root; skipped"
  exit 77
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
