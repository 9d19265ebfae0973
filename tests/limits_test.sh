#!/usr/bin/env bash
# One table of limits. Each row runs the tool under a limit (a memory
# cgroup, ulimit -v or ulimit -d) on an input shape in a mode, and checks
# its outcome: "ok" is the exact topic, status 0 and the count line alone;
# "any" allows instead one message with status 2 (the count line may come
# before it); "fails" asks for that message. In a cgroup the OOM killer
# ends nothing and the tool's peak resident stays within the limit; under
# ulimit -v a row that fails has no row of the same shape and mode that
# succeeds with less.
#
#   limits_test.sh TOOL GENERATE [ROW-PATTERN]
#
# Cgroup rows need root, and are skipped where no memory cgroup can be
# made; without /usr/bin/time the test exits 77 (skipped). ROW-PATTERN (an
# extended regular expression) runs only the rows it matches.
set -euo pipefail
tool=$1
generate=$2
pattern=${3:-}

# kind          limit  shape   mode          outcome
# cgroup+HELD: a process holding HELD in the cgroup already. tmpfs-TMPDIR:
# the temporary folder a tmpfs of 100 MiB.
rows='
cgroup          8M     short   select-file   any
cgroup          16M    short   select-file   any
cgroup          16M    short   count-pipe    any
cgroup          16M    empty   count-file    ok
cgroup          16M    empty   count-pipe    ok
cgroup          64M    short   select-file   ok
cgroup          64M    short   select-pipe   ok
cgroup          64M    short   count-pipe    ok
cgroup          32M    rep256s select-file   ok
cgroup          64M    rep256  select-file   ok
cgroup          64M    rep256s select-file   ok
cgroup          256M   rep256  select-file   ok
cgroup          256M   rep256  select-pipe   ok
cgroup          256M   big     count-pipe    ok
cgroup          4G     short   select-file   ok
cgroup          4G     rep256  count-file    ok
cgroup+300M     512M   big     count-pipe    ok
cgroup+300M     512M   big     select-pipe   ok
cgroup          4M     every6  select-file   any
cgroup          4M     every6  count-file    ok
cgroup          6M     every6  select-file   ok
cgroup+56M      64M    every6  select-file   ok
cgroup+52M      64M    every6  select-pipe   ok
cgroup+62M      64M    every6  select-file   any
tmpfs-TMPDIR    128M   big     count-pipe    fails
tmpfs-TMPDIR    16M    rep256s count-pipe    any
tmpfs-TMPDIR    32M    rep256s select-pipe   any
ulimit-v        16M    short   select-file   any
ulimit-v        64M    short   select-file   any
ulimit-v        64M    short   count-pipe    any
ulimit-v        128M   short   select-file   any
ulimit-v        128M   short   count-pipe    any
ulimit-v        100M   rep256  select-file   any
ulimit-v        150M   rep256  select-file   any
ulimit-v        200M   rep256  select-file   ok
ulimit-v        220M   rep256  select-file   ok
ulimit-v        250M   rep256  select-file   ok
ulimit-v        280M   rep256  select-file   ok
ulimit-v        320M   rep256  select-file   ok
ulimit-v        360M   rep256  select-file   ok
ulimit-v        400M   rep256  select-file   ok
ulimit-v        400M   rep256s select-file   ok
ulimit-v        400M   short   select-pipe   ok
ulimit-v        1G     rep256  select-file   ok
ulimit-v        1G     big     count-pipe    ok
ulimit-v        4G     rep256  select-file   ok
ulimit-v        4G     short   select-file   ok
cgroup          256M   long20x8   select-file  ok
cgroup          256M   long20x8   select-pipe  ok
cgroup          256M   long60x1   select-file  ok
cgroup          256M   long100x1  select-file  ok
cgroup          256M   long100x3  select-file  ok
cgroup          256M   long600x1  select-file  ok
ulimit-v        250M   long20x8   select-file  ok
ulimit-v        400M   long20x8   select-file  ok
ulimit-v        400M   long100x3  select-file  ok
ulimit-v        400M   long600x1  select-file  ok
ulimit-v        400M   long600x1  select-pipe  ok
ulimit-v        400M   long600x2  select-file  ok
ulimit-d        8M     short   select-file   any
ulimit-d        16M    short   count-pipe    any
ulimit-d        64M    short   select-file   any
ulimit-d        64M    rep256  select-file   any
ulimit-d        256M   rep256  select-file   ok
ulimit-d        256M   big     count-pipe    ok
ulimit-d        4G     short   select-file   ok
'

fail() { echo "limits_test: $*" >&2; exit 1; }
if [ ! -x /usr/bin/time ]; then
  echo "limits_test: skipped: /usr/bin/time not found: install the Debian package time"
  exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/var/tmp}/topic_builder_limits.XXXXXX")
cgroups=()
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  mountpoint -q "$dir/tmpfs" 2>/dev/null && umount "$dir/tmpfs"
  for group in "${cgroups[@]}"; do rmdir "$group" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

bytes_of() {
  case $1 in
    *G) echo $((${1%G} * 1024 * 1024 * 1024)) ;;
    *M) echo $((${1%M} * 1024 * 1024)) ;;
  esac
}

# The shapes: NAME.s, NAME.i, and the topics expected of each mode, made
# from the case with awk, only for the shapes the rows use.
shape_short() {  # 8 Mi lines of 8 bytes; 300,000 numbers among them
  "$generate" numbered $((8 * 1024 * 1024)) 8 >"$dir/short.s"
  "$generate" index 300000 $((8 * 1024 * 1024)) >"$dir/short.i"
  awk '{ printf "%d %07d\n", $1, $1 }' "$dir/short.i" >"$dir/short.select"
}
repeat_first() {  # NAME: the index selects the first line 400,000 times
  awk 'BEGIN { for (k = 0; k < 400000; k++) print 1 }' >"$dir/$1.i"
  awk 'BEGIN { line = sprintf("1 %0255d", 1); for (k = 0; k < 400000; k++) print line }' \
    >"$dir/$1.select"
}
shape_rep256() {  # 400,000 lines of 256 bytes, 100 MB, selected in one pass in a small plan
  "$generate" numbered 400000 256 >"$dir/rep256.s"
  repeat_first rep256
}
shape_rep256s() {  # 40,000 lines of 256 bytes, 10 MB, held for lookups
  "$generate" numbered 40000 256 >"$dir/rep256s.s"
  repeat_first rep256s
}
shape_empty() {  # 8 Mi empty lines: 9 bytes of records for each byte
  head -c $((8 * 1024 * 1024)) /dev/zero | tr '\0' '\n' >"$dir/empty.s"
  echo 8388608 >"$dir/empty.i"
  echo "8388608 " >"$dir/empty.select"
}
shape_every6() {  # 450,000 lines of 100 bytes, 45 MB; the index names each six times
  "$generate" numbered 450000 100 >"$dir/every6.s"
  awk 'BEGIN { for (k = 0; k < 6; k++) for (n = 1; n <= 450000; n++) print n }' >"$dir/every6.i"
  awk 'BEGIN { for (k = 0; k < 6; k++) for (n = 1; n <= 450000; n++) printf "%d %099d\n", n, n }' \
    >"$dir/every6.select"
}
shape_big() {  # 4,000,000 lines of 100 bytes, 400 MB; 100,000 numbers among them
  "$generate" numbered 4000000 100 >"$dir/big.s"
  "$generate" index 100000 4000000 >"$dir/big.i"
  awk '{ printf "%d %099d\n", $1, $1 }' "$dir/big.i" >"$dir/big.select"
}
# longBYTESxREPEATS: "first", one line of BYTES MiB of M (600: 600 MB),
# then 10 Mi short lines; the long line selected REPEATS times, then the
# last line. Shapes of one long line share one file.
long_shape() {
  local shape=$1 size=${1#long} bytes repeats filler=$((10 * 1024 * 1024))
  repeats=${size#*x}
  size=${size%x*}
  if [ "$size" = 600 ]; then bytes=600000000; else bytes=$((size * 1024 * 1024)); fi
  if [ ! -f "$dir/long$size.lines" ]; then
    { printf 'first\n'; head -c "$bytes" /dev/zero | tr '\0' M; printf '\n'
      (set +o pipefail; yes 'filler line of text' | head -n "$filler"); } >"$dir/long$size.lines"
  fi
  ln -f "$dir/long$size.lines" "$dir/$shape.s"
  { for _ in $(seq "$repeats"); do printf '2 '; done; echo $((filler + 2)); } >"$dir/$shape.i"
  { for _ in $(seq "$repeats"); do printf '2 '; head -c "$bytes" /dev/zero | tr '\0' M; printf '\n'
    done; printf '%d filler line of text\n' $((filler + 2)); } >"$dir/$shape.select"
}
expected() {  # shape mode: the expected topic's path, made when first asked for
  local shape=$1 kind=${2%-*}
  if [ ! -f "$dir/$shape.s" ]; then
    case $shape in
      long*) long_shape "$shape" ;;
      *) "shape_$shape" ;;
    esac
  fi
  if [ "$kind" = count ] && [ ! -f "$dir/$shape.count" ]; then
    awk '{ print NR " " $0 }' "$dir/$shape.s" >"$dir/$shape.count"
  fi
  echo "$dir/$shape.$kind"
}
lines_of() { wc -l <"$dir/$1.s"; }

# A fresh memory cgroup of limit bytes; its folder, or "" where none can be
# made.
cgroup_version=
if [ "$(id -u)" = 0 ]; then
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then cgroup_version=2
  elif [ -d /sys/fs/cgroup/memory ]; then cgroup_version=1; fi
fi
new_cgroup() {
  local group limit_file
  if [ "$cgroup_version" = 2 ]; then
    group=/sys/fs/cgroup/${LIMITS_CGROUP_NAME:-topic_builder_limits}.$$.$1
    limit_file=memory.max
  elif [ "$cgroup_version" = 1 ]; then
    group=/sys/fs/cgroup/memory/${LIMITS_CGROUP_NAME:-topic_builder_limits}.$$.$1
    limit_file=memory.limit_in_bytes
  else
    return 0
  fi
  mkdir "$group" 2>/dev/null || return 0
  if ! echo "$2" >"$group/$limit_file" 2>/dev/null; then
    rmdir "$group"
    return 0
  fi
  [ ! -f "$group/memory.swap.max" ] || echo 0 >"$group/memory.swap.max"
  echo "$group"
}
oom_kills() {
  if [ "$cgroup_version" = 2 ]; then
    awk '$1 == "oom_kill" { print $2 }' "$1/memory.events"
  else
    awk '$1 == "oom_kill" { print $2 }' "$1/memory.oom_control"
  fi
}
# The cgroup's peak usage, where the kernel keeps one, else nothing.
peak_of() {
  if [ "$cgroup_version" = 2 ]; then cat "$1/memory.peak" 2>/dev/null || true
  else cat "$1/memory.max_usage_in_bytes"; fi
}
usage_of() {
  if [ "$cgroup_version" = 2 ]; then cat "$1/memory.current"; else cat "$1/memory.usage_in_bytes"; fi
}

# The command that runs the tool on shape in mode, its topic to $dir/out.
command_for() {
  local shape=$1 mode=$2 first
  case $mode in
    count-*) first=-count ;;
    select-*) first="$dir/$shape.i" ;;
  esac
  case $mode in
    *-file) echo "exec '$tool' '$first' '$dir/$shape.s' '$dir/out'" ;;
    *-pipe) echo "cat '$dir/$shape.s' | '$tool' '$first' /dev/stdin '$dir/out'" ;;
  esac
}

declare -A lowest_success highest_failure
failures=0
row_number=0
skipped=0
while read -r kind limit shape mode outcome; do
  [ -n "$kind" ] || continue
  row="$kind $limit $shape $mode"
  [ -z "$pattern" ] || [[ $row =~ $pattern ]] || continue
  row_number=$((row_number + 1))
  limit_bytes=$(bytes_of "$limit")
  expected_topic=$(expected "$shape" "$mode")
  command=$(command_for "$shape" "$mode")
  rm -f "$dir/out"
  group=
  temporary=$dir
  case $kind in
    cgroup* | tmpfs-TMPDIR)
      group=$(new_cgroup "$row_number" "$limit_bytes")
      if [ -z "$group" ]; then
        echo "skipped (no memory cgroup): $row"
        skipped=$((skipped + 1))
        continue
      fi
      cgroups+=("$group")
      if [ "$kind" = tmpfs-TMPDIR ]; then
        mkdir -p "$dir/tmpfs"
        mountpoint -q "$dir/tmpfs" || mount -t tmpfs -o size=100M tmpfs "$dir/tmpfs"
        temporary=$dir/tmpfs
      fi
      if [[ $kind == cgroup+* ]]; then
        held=$(bytes_of "${kind#cgroup+}")
        # dd holds its whole block while sleep never reads it.
        sh -c "echo \$\$ >'$group/cgroup.procs'; exec dd if=/dev/zero bs=$held count=1 status=none" |
          sleep 600 &
        holder=$!
        for _ in $(seq 100); do
          [ "$(usage_of "$group")" -lt "$held" ] || break
          sleep 0.1
        done
      fi
      run="echo \$\$ >'$group/cgroup.procs'; $command"
      ;;
    ulimit-v) run="ulimit -v $((limit_bytes / 1024)); $command" ;;
    ulimit-d) run="ulimit -d $((limit_bytes / 1024)); $command" ;;
    *) fail "unknown limit kind: $kind" ;;
  esac
  status=0
  TMPDIR=$temporary /usr/bin/time -f %M -o "$dir/peak" sh -c "$run" 2>"$dir/err" || status=$?
  if [ -n "$holder" ]; then
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    holder=
  fi
  messages=$(grep -c '^topic_builder: ' "$dir/err" || true)
  others=$(grep -vc -e '^topic_builder: ' -e '^[0-9]* sigs counted$' "$dir/err" || true)
  seen=
  if [ "$status" = 0 ] && [ "$messages" = 0 ] && [ "$others" = 0 ] &&
    [ "$(head -n 1 "$dir/err")" = "$(lines_of "$shape") sigs counted" ] &&
    cmp -s "$dir/out" "$expected_topic"; then
    seen=ok
  elif [ "$status" = 2 ] && [ "$messages" = 1 ] && [ "$others" = 0 ]; then
    seen=message
  else
    seen="status $status, $(tr '\n' '|' <"$dir/err" | cut -c1-200)"
    [ "$status" != 0 ] || seen="$seen, another topic"
  fi
  problem=
  case $outcome:$seen in
    ok:ok | any:ok | any:message | fails:message) ;;
    *) problem="wanted $outcome, saw $seen" ;;
  esac
  # The tool's peak resident; in a cgroup, the cgroup's own where it keeps
  # one: the resident count takes in shared library pages charged to others.
  peak=$(($(tail -n 1 "$dir/peak") * 1024))
  if [ -n "$group" ]; then
    kills=$(oom_kills "$group")
    [ "${kills:-0}" = 0 ] || problem="$problem; the OOM killer ended $kills processes"
    [ -z "$(peak_of "$group")" ] || peak=$(peak_of "$group")
    [ "$peak" -le "$limit_bytes" ] || problem="$problem; peak $peak bytes, past the limit"
  fi
  if [ "$kind" = ulimit-v ]; then
    key="$shape $mode"
    if [ "$seen" = ok ]; then
      [ -n "${lowest_success[$key]:-}" ] && [ "${lowest_success[$key]}" -le "$limit_bytes" ] ||
        lowest_success[$key]=$limit_bytes
    else
      [ -n "${highest_failure[$key]:-}" ] && [ "${highest_failure[$key]}" -ge "$limit_bytes" ] ||
        highest_failure[$key]=$limit_bytes
    fi
    if [ -n "${lowest_success[$key]:-}" ] && [ -n "${highest_failure[$key]:-}" ] &&
      [ "${highest_failure[$key]}" -gt "${lowest_success[$key]}" ]; then
      problem="$problem; fails at ${highest_failure[$key]} bytes, succeeds at ${lowest_success[$key]}"
    fi
  fi
  printf '%-40s %-8s peak %5d MiB%s\n' "$row" "$seen" $((peak / 1024 / 1024)) \
    "${problem:+  <- $problem}"
  [ -z "$problem" ] || failures=$((failures + 1))
done <<<"$rows"
[ "$failures" = 0 ] || fail "$failures of $row_number rows went wrong"
echo "limits: $row_number rows, $skipped skipped, every outcome as wanted"
