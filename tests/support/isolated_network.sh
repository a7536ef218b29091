#!/usr/bin/env bash
# Runs the tests of `binary` that `filter` names in a new network namespace with only loopback up
# (and one address made unreachable), with a fresh HOME: for tests whose calculation engine is
# certified, as the self-check probes the network. Without root it needs user namespaces, and is
# skipped where they are not allowed (exit status 77, which ctest counts as a skip).
set -euo pipefail
binary=$1
filter=$2
if [[ $(id -u) -ne 0 ]] && ! unshare --user --map-root-user --net true 2>/dev/null; then
  echo "cannot make a network namespace here; skipped"
  exit 77
fi
prefix=()
[[ $(id -u) -eq 0 ]] || prefix=(--user --map-root-user)
exec unshare "${prefix[@]}" --net bash -c '
  ip link set lo up && ip route add prohibit 192.0.2.1/32
  home=$(mktemp -d)
  trap "rm -rf \"$home\"" EXIT
  HOME=$home VELTRANO_ISOLATED_NETWORK=1 "$1" --gtest_filter="$2" --gtest_brief=1' \
  bash "$binary" "$filter"
