#!/usr/bin/env bash
# A signature file past 4 GiB: records at its end and around the 4 GiB
# offset come out right in both modes.
#
#   past_4_gib_test.sh TOOL GENERATE [linux | linux-32-bit | windows-x64 | windows-x86]
#
# The Windows builds write each line end as CR LF. A 32-bit build cannot
# hold the file in its address space, and selects from it in one pass. On
# Windows and 32-bit Linux, a 1.2 GB stream in count mode and selection
# from 2.5 GB too.
# Exits 77 (skipped) where the folder has no room for the file.
set -euo pipefail
tool=$1
generate=$2
target=${3:-linux}
eol='\n'
case $target in windows-*) eol='\r\n' ;; esac
base=${TMPDIR:-/dev/shm}
width=100
lines=$(((4 * 1024 * 1024 * 1024 + 256 * 1024 * 1024) / width))
# The file and 64 MiB for the rest.
room_kib=$((lines * width / 1024 + 64 * 1024))
free_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "${free_kib:-0}" -lt "$room_kib" ]; then
  echo "past_4_gib_test: skipped: $((room_kib / 1024)) MiB needed in $base, $((${free_kib:-0} / 1024)) MiB free (set TMPDIR)"
  exit 77
fi
dir=$(mktemp -d "$base/topic_builder_large.XXXXXX")
trap 'rm -rf "$dir"' EXIT

"$generate" numbered "$lines" "$width" >"$dir/s"
printf 'tail one\nlast, open' >>"$dir/s"
count=$((lines + 2))
line() { printf "%d %0*d$eol" "$1" $((width - 1)) "$1"; }

fail() { echo "past_4_gib_test: $*" >&2; exit 1; }

"$tool" -count "$dir/s" /dev/stdout 2>"$dir/err" | tail -c 300 >"$dir/end"
[ "$(tr -d '\r' <"$dir/err")" = "$count sigs counted" ] || fail "count mode reported: $(cat "$dir/err")"
{ line "$lines"; printf "%d tail one$eol%d last, open" $((lines + 1)) "$count"; } >"$dir/expected"
tail -c "$(stat -c %s "$dir/expected")" "$dir/end" | cmp - "$dir/expected" || fail "count mode: wrong records at the end"

# Line straddling offset 2^32, the one after it, the first, the last ones.
straddling=$((4 * 1024 * 1024 * 1024 / width + 1))
printf '%d\n' "$count" "$straddling" 1 $((straddling + 1)) "$lines" $((lines + 1)) >"$dir/i"
"$tool" "$dir/i" "$dir/s" "$dir/out" 2>"$dir/err"
[ "$(tr -d '\r' <"$dir/err")" = "$count sigs counted" ] || fail "selection reported: $(cat "$dir/err")"
{
  printf "%d last, open$eol" "$count"
  line "$straddling"
  line 1
  line $((straddling + 1))
  line "$lines"
  printf "%d tail one$eol" $((lines + 1))
} >"$dir/expected"
cmp "$dir/out" "$dir/expected" || fail "selection: wrong records"

if [ "$target" != linux ]; then
  # A stream past a 32-bit block: copied to a temporary file and counted
  # there, never refused.
  head -c 1200000000 "$dir/s" | "$tool" -count /dev/stdin /dev/stdout 2>"$dir/err" |
    tail -c 300 >"$dir/end"
  [ "$(tr -d '\r' <"$dir/err")" = "12000000 sigs counted" ] ||
    fail "count mode from a 1.2 GB stream reported: $(cat "$dir/err")"
  line 12000000 >"$dir/expected"
  tail -c "$(stat -c %s "$dir/expected")" "$dir/end" | cmp - "$dir/expected" ||
    fail "count mode from a 1.2 GB stream: wrong records at the end"
  # A file of 2.5 GB, past any block the 32-bit address space has.
  truncate -s 2500000000 "$dir/s"
  printf '%d\n' 24999999 1 >"$dir/i"
  "$tool" "$dir/i" "$dir/s" "$dir/out" 2>"$dir/err"
  [ "$(tr -d '\r' <"$dir/err")" = "25000000 sigs counted" ] ||
    fail "selection from 2.5 GB reported: $(cat "$dir/err")"
  { line 24999999; line 1; } >"$dir/expected"
  cmp "$dir/out" "$dir/expected" || fail "selection from 2.5 GB: wrong records"
fi
echo "past 4 GiB: $count signatures, both modes right"
