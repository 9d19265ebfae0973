#!/usr/bin/env bash
# A 2 GiB signature file on disk, run in a memory cgroup of 256 MiB:
# selection in one pass and count mode from a pipe give the same topic as
# the tool with memory to spare, with no OOM kill and a peak within the
# limit.
#
#   bounded_memory_test.sh TOOL GENERATE
#
# Needs root for the cgroup and 7 GiB in TMPDIR (or /var/tmp); exits 77
# (skipped) where it cannot make one or has no room.
set -euo pipefail
tool=$1
generate=$2
limit_mib=256
skip() { echo "bounded_memory_test: skipped: $*"; exit 77; }
fail() { echo "bounded_memory_test: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root to make a memory cgroup"
[ -x /usr/bin/time ] || skip "/usr/bin/time not found: install the Debian package time"
# The file and the two count-mode topics of it.
base=${TMPDIR:-/var/tmp}
free_mib=$(($(df -Pk "$base" | awk 'NR == 2 { print $4 }') / 1024))
[ "$free_mib" -ge 7168 ] || skip "7168 MiB needed in $base, $free_mib MiB free (set TMPDIR)"
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroup=/sys/fs/cgroup/topic_builder_test.$$
  mkdir "$cgroup" 2>/dev/null || skip "cannot make $cgroup"
  echo "${limit_mib}M" >"$cgroup/memory.max" || skip "no memory controller in $cgroup"
  events=$cgroup/memory.events
else
  cgroup=/sys/fs/cgroup/memory/topic_builder_test.$$
  mkdir "$cgroup" 2>/dev/null || skip "cannot make $cgroup"
  echo $((limit_mib * 1024 * 1024)) >"$cgroup/memory.limit_in_bytes"
  events=$cgroup/memory.oom_control
fi
dir=$(mktemp -d "$base/topic_builder_bounded.XXXXXX")
trap 'rm -rf "$dir"; rmdir "$cgroup"' EXIT

"$generate" lines $((2 * 1024 * 1024 * 1024)) 49 >"$dir/s"
printf 'last, open' >>"$dir/s"
count=$(($(wc -l <"$dir/s") + 1))
{ "$generate" index 300000 "$count"; echo "$count"; echo 1; echo "$count"; } >"$dir/i"

# Runs a command in the cgroup; its peak resident KiB goes to $dir/peak.
in_cgroup() { /usr/bin/time -f %M -o "$dir/peak" sh -c "echo \$\$ >$cgroup/cgroup.procs; $1"; }
check_peak() {
  [ "$(tail -n 1 "$dir/peak")" -le $((limit_mib * 1024)) ] ||
    fail "$1: peak of $(tail -n 1 "$dir/peak") KiB, past the limit"
}

"$tool" "$dir/i" "$dir/s" "$dir/ref" 2>"$dir/ref_err"
in_cgroup "exec '$tool' '$dir/i' '$dir/s' '$dir/out' 2>'$dir/err'" || fail "selection: status $?"
cmp "$dir/ref" "$dir/out" || fail "selection: another topic"
cmp "$dir/ref_err" "$dir/err" || fail "selection: reported $(cat "$dir/err")"
check_peak selection

"$tool" -count "$dir/s" "$dir/ref" 2>"$dir/ref_err"
in_cgroup "cat '$dir/s' | TMPDIR='$dir' '$tool' -count /dev/stdin '$dir/out' 2>'$dir/err'" ||
  fail "count mode from a pipe: status $?"
cmp "$dir/ref" "$dir/out" || fail "count mode from a pipe: another topic"
cmp "$dir/ref_err" "$dir/err" || fail "count mode from a pipe: reported $(cat "$dir/err")"
check_peak "count mode from a pipe"

kills=$(awk '$1 == "oom_kill" { print $2 }' "$events")
[ "${kills:-0}" = 0 ] || fail "the OOM killer ended $kills processes"
echo "bounded memory: $count signatures in a ${limit_mib} MiB cgroup, both modes right"
