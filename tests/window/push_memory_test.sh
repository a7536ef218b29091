#!/usr/bin/env bash
# Pushing snapshots to the page does not keep them: after 20,000 pushes of a snapshot text of about
# 20 KB through emit_text, the page having received the last one, the application's resident
# memory is within a small margin of what it was before them. A push that kept its payload would
# grow it by some 400 MB.
harness="$1" probe="$2"
source "$(dirname "$0")/common.sh"
under_xvfb bash "$0" "$@"
# The margin: after a warm-up of 2,000 pushes the allocator reuses what each push freed, and the
# growth measured with nothing kept is 1 to 3 MB (allocator and toolkit noise). 16 MB is well above
# that and well below what any per-push leak of more than 800 bytes adds up to over 20,000 pushes,
# let alone the whole payload (about 400 MB).
margin_kib=$((16 * 1024))

out="$(mktemp)" err="$(mktemp)"
timeout 150 "$harness" push-memory >"$out" 2>"$err" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
"$probe" wait Veltrano 60 >/dev/null || fail "the window did not appear"
status=0
wait $pid || status=$?
trap - EXIT
(( status == 0 )) || fail "harness exit status $status; stderr: $(cat "$err"); stdout: $(cat "$out")"

line="$(grep '"kind":"memory"' "$out")" || fail "the page did not receive every push: $(cat "$out")"
read -r before after < <(/usr/bin/python3 -c '
import json, sys
m = json.loads(sys.argv[1])
print(m["before_kib"], m["after_kib"])' "$line")
growth=$((after - before))
echo "resident memory before the pushes $((before / 1024)) MB, after $((after / 1024)) MB" \
  "(growth $((growth / 1024)) MB, margin $((margin_kib / 1024)) MB)"
(( before > 0 && growth <= margin_kib )) ||
  fail "the application grew by $((growth / 1024)) MB over the pushes (margin $((margin_kib / 1024)) MB)"
lines=$(grep -c '^Veltrano: clean exit$' "$err" || true)
(( lines == 1 )) || fail "expected one clean-exit line, got $lines: $(cat "$err")"
echo "push memory test passed"
