#!/usr/bin/env bash
# One long line among 10 Mi short ones, selected one to eight times, in a
# memory cgroup of 256 MiB and under address-space limits: each row gives
# the exact topic, status 0 and the count line alone, with no OOM kill and,
# in the cgroup, a peak resident within the limit.
#
#   long_lines_test.sh TOOL
#
# The cgroup rows need root; without it they are skipped and the others run.
set -euo pipefail
tool=$1
fail() { echo "long_lines_test: $*" >&2; exit 1; }
[ -x /usr/bin/time ] || fail "/usr/bin/time: missing (Debian package time)"
dir=$(mktemp -d "${TMPDIR:-/var/tmp}/topic_builder_long_lines.XXXXXX")
cgroup=
events=
cleanup() {
  rm -rf "$dir"
  if [ -n "$cgroup" ]; then rmdir "$cgroup"; fi
}
trap cleanup EXIT

limit_mib=256
make_cgroup() {
  [ "$(id -u)" = 0 ] || return 1
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    cgroup=/sys/fs/cgroup/topic_builder_long_lines.$$
    mkdir "$cgroup" 2>/dev/null || { cgroup=; return 1; }
    echo "${limit_mib}M" >"$cgroup/memory.max" 2>/dev/null || return 1
    events=$cgroup/memory.events
  else
    cgroup=/sys/fs/cgroup/memory/topic_builder_long_lines.$$
    mkdir "$cgroup" 2>/dev/null || { cgroup=; return 1; }
    echo $((limit_mib * 1024 * 1024)) >"$cgroup/memory.limit_in_bytes"
    events=$cgroup/memory.oom_control
  fi
}
make_cgroup || echo "long_lines_test: cgroup rows skipped: no memory cgroup to make"

# The signature file: "first", the long line of M, then 10 Mi short lines.
filler_lines=$((10 * 1024 * 1024))
count=$((filler_lines + 2))
make_signatures() {  # bytes of the long line
  { printf 'first\n'; head -c "$1" /dev/zero | tr '\0' M; printf '\n'
    (set +o pipefail; yes 'filler line of text' | head -n "$filler_lines"); } >"$dir/s"
}
# The topic the case asks for, from the case alone.
expected_topic() {  # bytes, repeats
  for _ in $(seq "$2"); do printf '2 '; head -c "$1" /dev/zero | tr '\0' M; printf '\n'; done
  printf '%s filler line of text\n' "$count"
}

mib=$((1024 * 1024))
# limit kind, limit (KiB of address space; the cgroup's is fixed), bytes of
# the long line, repeats. Rows of one file follow each other.
rows=(
  "cgroup - $((20 * mib)) 8"
  "ulimit 250000 $((20 * mib)) 8"
  "cgroup - $((60 * mib)) 1"
  "cgroup - $((100 * mib)) 1"
  "cgroup - $((100 * mib)) 3"
  "ulimit 400000 $((100 * mib)) 3"
  "cgroup - 600000000 1"
  "ulimit 400000 600000000 1"
  "ulimit 400000 600000000 2"
)
made=
ran=0
for row in "${rows[@]}"; do
  read -r kind limit bytes repeats <<<"$row"
  name="$kind $limit, a line of $bytes bytes selected $repeats times"
  if [ "$kind" = cgroup ] && [ -z "$events" ]; then continue; fi
  if [ "$made" != "$bytes" ]; then make_signatures "$bytes"; made=$bytes; fi
  { for _ in $(seq "$repeats"); do printf '2 '; done; echo "$count"; } >"$dir/i"
  rm -f "$dir/out"
  if [ "$kind" = cgroup ]; then
    /usr/bin/time -f %M -o "$dir/peak" sh -c \
      "echo \$\$ >$cgroup/cgroup.procs; exec '$tool' '$dir/i' '$dir/s' '$dir/out' 2>'$dir/err'" ||
      fail "$name: status $?"
    [ "$(tail -n 1 "$dir/peak")" -le $((limit_mib * 1024)) ] ||
      fail "$name: peak of $(tail -n 1 "$dir/peak") KiB, past the limit"
  else
    (ulimit -v "$limit"; exec "$tool" "$dir/i" "$dir/s" "$dir/out" 2>"$dir/err") ||
      fail "$name: status $?"
  fi
  [ "$(cat "$dir/err")" = "$count sigs counted" ] || fail "$name: reported $(cat "$dir/err")"
  expected_topic "$bytes" "$repeats" | cmp - "$dir/out" || fail "$name: another topic"
  ran=$((ran + 1))
done
if [ -n "$events" ]; then
  kills=$(awk '$1 == "oom_kill" { print $2 }' "$events")
  [ "${kills:-0}" = 0 ] || fail "the OOM killer ended $kills processes"
fi
echo "long lines: $ran rows, each the exact topic"
