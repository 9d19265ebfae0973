#!/usr/bin/env bash
# The disk room a selection holds beyond its topic while it runs, where the
# signature file's average line says little of the records: one 600 MiB
# line, then 1,000,000 lines of "xxxx", 3 M random numbers in 2..1000001
# (34 MB of records), the topic on a 2500 MiB ext4 loop image. The topic
# must be exact, and the room held past its end at most 64 MiB plus 10 %
# of it at every look (every few milliseconds) and none at the end.
#
#   held_room_test.sh TOOL [DIRECTORY]
#
# Prints "held: H bytes beyond a topic of T bytes". Needs root for the loop
# mount and 1 GiB in DIRECTORY; exits 77 (skipped) where it cannot make one
# or has no room.
set -euo pipefail
tool=$1
base=${2:-${TMPDIR:-/var/tmp}}
skip() { echo "held_room_test: skipped: $*"; exit 77; }
fail() { echo "held_room_test: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root to mount a loop image"
command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4: missing (Debian package e2fsprogs)"
# The 600 MiB line, the rest of the inputs and what the image takes.
free_mib=$(($(df -Pk "$base" | awk 'NR == 2 { print $4 }') / 1024))
[ "$free_mib" -ge 1024 ] || skip "1024 MiB needed in $base, $free_mib MiB free"
dir=$(mktemp -d "$base/topic_builder_held_room.XXXXXX")
mounted=false
cleanup() {
  if $mounted; then umount "$dir/d"; fi
  rm -rf "$dir"
}
trap cleanup EXIT

{ head -c $((600 * 1024 * 1024)) /dev/zero | tr '\0' M; echo; } >"$dir/s"
awk 'BEGIN { for (k = 0; k < 1000000; ++k) print "xxxx" }' >>"$dir/s"
shuf -r -n 3000000 -i 2-1000001 >"$dir/i"
awk '{ print $1 " xxxx" }' "$dir/i" >"$dir/expected"
truncate -s 2500M "$dir/img"
mkfs.ext4 -q -F "$dir/img"
mkdir "$dir/d"
mount -o loop "$dir/img" "$dir/d" || skip "cannot mount a loop image"
mounted=true

"$tool" "$dir/i" "$dir/s" "$dir/d/out" 2>"$dir/err" &
tool_pid=$!
held=0
size=0
# Bytes of disk the topic holds past its size in whole 4 KiB blocks.
while kill -0 "$tool_pid" 2>/dev/null; do
  if read -r blocks size < <(stat -c '%b %s' "$dir/d/out" 2>/dev/null); then
    now=$((blocks * 512 - (size + 4095) / 4096 * 4096))
    [ "$now" -gt "$held" ] && held=$now
  fi
  sleep 0.002
done
wait "$tool_pid" || fail "status $?: $(cat "$dir/err")"
cmp -s "$dir/expected" "$dir/d/out" || fail "another topic"
[ "$(cat "$dir/err")" = "1000001 sigs counted" ] || fail "reported $(cat "$dir/err")"
size=$(stat -c %s "$dir/d/out")
left=$(($(stat -c %b "$dir/d/out") * 512 - (size + 4095) / 4096 * 4096))
echo "held: $held bytes beyond a topic of $size bytes, $left left at the end"
[ "$held" -le $((64 * 1024 * 1024 + size / 10)) ] || fail "held $held bytes beyond the topic"
# A block of the extent tree may stay.
[ "$left" -le 4096 ] || fail "$left bytes left past the topic's end"
