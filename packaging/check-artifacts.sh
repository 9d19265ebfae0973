#!/bin/bash
# Checks the release files of `cmake --workflow --preset package` as a user
# meets them: the checksums, the source tarball, lintian on both .deb, the
# amd64 .deb installed, used from PATH with its man page and removed, the
# x86_64 binary of its .tar.gz installed as the README says and run in an
# empty chroot, the aarch64 one under qemu-aarch64, the hardening and the
# version each binary carries, and the .exe of each .zip under Wine, each on
# the shipped example.
#
#   packaging/check-artifacts.sh [BUILD_DIR]      (as root, from the source tree)
#
# BUILD_DIR is the package preset's build folder, build/package by default;
# the release files are in its release/. Wine uses $WINEPREFIX if set, else
# a prefix of its own, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$(cd "${1:-build/package}" && pwd)
package_dir=$build_dir/release
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
export LC_ALL=C

work=$(mktemp -d "${TMPDIR:-/tmp}/topic_builder_artifacts.XXXXXX")
own_wine_prefix=
cleanup() {
  if [ -n "$own_wine_prefix" ]; then
    WINEPREFIX=$own_wine_prefix wineserver -k 2>/dev/null || true
    WINEPREFIX=$own_wine_prefix wineserver -w 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-artifacts.sh: $*" >&2
  exit 1
}

# An ELF program without an interpreter: statically linked.
expect_static() {
  readelf -lW "$1" >"$work/program_headers"
  ! grep -q 'program interpreter' "$work/program_headers" || fail "$1 is not statically linked"
}

# expect_run WHAT TOPICS STDERR EXPECTED_TOPICS EXPECTED_STDERR: the exit
# status was 0 (set -e), the topic file and standard error are as expected.
expect_run() {
  cmp -s "$2" "$4" || fail "$1: the topic file differs from $4"
  cmp -s "$3" "$5" || fail "$1: standard error was '$(cat "$3")', not '$(cat "$5")'"
  echo "ok: $1"
}

example=$source_dir/examples/signatures.txt
expected=$source_dir/examples/count_topics.txt
printf '%s sigs counted\n' "$(wc -l <"$expected")" >"$work/expected_stderr"

echo "== checksums"
(cd "$package_dir" && sha256sum -c SHA256SUMS)
listed=$(cut -c67- "$package_dir/SHA256SUMS" | sort | tr '\n' ' ')
wanted=$(printf '%s\n' "topic_builder-$version-linux-x86_64.tar.gz" \
  "topic_builder-$version-linux-aarch64.tar.gz" "topic-builder_${version}_amd64.deb" \
  "topic-builder_${version}_arm64.deb" "topic_builder-$version-windows-x64.zip" \
  "topic_builder-$version-windows-x86.zip" | sort | tr '\n' ' ')
# A build from a tree that is not a git checkout makes no source tarball.
if [ -e .git ]; then
  wanted=$(printf '%s\n' $wanted "topic_builder-$version.tar.gz" | sort | tr '\n' ' ')
fi
[ "$listed" = "$wanted" ] || fail "SHA256SUMS lists $listed, not $wanted"

if [ -e .git ]; then
  echo "== the source tarball"
  # The commit's files, and the release date, which the man page shows.
  tar -tzf "$package_dir/topic_builder-$version.tar.gz" | grep -v '/$' | sort >"$work/members"
  { git ls-tree -r --name-only HEAD; echo SOURCE_DATE_EPOCH; } | sed "s|^|topic_builder-$version/|" |
    sort >"$work/commit_files"
  diff "$work/commit_files" "$work/members" || fail "the source tarball does not hold HEAD's files"
  epoch=$(tar -xzOf "$package_dir/topic_builder-$version.tar.gz" "topic_builder-$version/SOURCE_DATE_EPOCH")
  day=$(date -u -d "@$epoch" +%Y-%m-%d)
  echo "ok: HEAD's $(wc -l <"$work/commit_files") files, released on $day ($epoch)"
fi

echo "== lintian"
lintian --fail-on error,warning --display-info --pedantic \
  "$package_dir/topic-builder_${version}_amd64.deb" "$package_dir/topic-builder_${version}_arm64.deb"
echo "ok: lintian, no error or warning"

echo "== linux-x86_64.tar.gz installed as under /usr/local, run in an empty chroot"
tarball=$package_dir/topic_builder-$version-linux-x86_64.tar.gz
members=$(tar -tzf "$tarball" | sed "s|^topic_builder-$version-linux-x86_64/||; s|/$||; /^$/d" | sort | tr '\n' ' ')
[ "$members" = "LICENSE README.md bin bin/topic_builder share share/man share/man/man1 share/man/man1/topic_builder.1 " ] ||
  fail "linux-x86_64.tar.gz holds $members"
prefix=$work/usr/local
mkdir -p "$prefix"
tar -C "$prefix" --strip-components=1 -xzf "$tarball"
expect_static "$prefix/bin/topic_builder"
[ "$(MANPATH=$prefix/share/man man -w topic_builder)" = "$prefix/share/man/man1/topic_builder.1" ] ||
  fail "man does not find the page under $prefix/share/man"
head -n 1 "$prefix/share/man/man1/topic_builder.1" | grep -q "^\.TH TOPIC_BUILDER 1 ....-..-.. \"topic_builder $version\"" ||
  fail "the man page's .TH line is $(head -n 1 "$prefix/share/man/man1/topic_builder.1")"
root=$work/chroot
mkdir "$root"
cp "$prefix/bin/topic_builder" "$example" "$root/"
env -i "$(command -v chroot)" "$root" /topic_builder -count /signatures.txt /topics.txt 2>"$work/stderr"
expect_run "the example in an empty chroot" "$root/topics.txt" "$work/stderr" \
  "$expected" "$work/expected_stderr"
# Enough lines for count mode's worker threads, which start without /proc
# or /sys to ask for the processor count.
seq 1 3000000 | sed 's/^/signature /' >"$root/many.txt"
awk '{ print NR " " $0 }' "$root/many.txt" >"$work/many_topics.txt"
echo "3000000 sigs counted" >"$work/many_stderr"
rm "$root/topics.txt"
env -i "$(command -v chroot)" "$root" /topic_builder -count /many.txt /topics.txt 2>"$work/stderr"
expect_run "3000000 lines in an empty chroot" "$root/topics.txt" "$work/stderr" \
  "$work/many_topics.txt" "$work/many_stderr"
rm -rf "$root"

echo "== linux-aarch64.tar.gz under qemu-aarch64"
tar -C "$work" -xzf "$package_dir/topic_builder-$version-linux-aarch64.tar.gz"
unpacked=$work/topic_builder-$version-linux-aarch64
expect_static "$unpacked/bin/topic_builder"
mkdir "$work/no_libraries"
(cd "$work" && QEMU_LD_PREFIX=$work/no_libraries qemu-aarch64 "$unpacked/bin/topic_builder" \
  -count "$example" topics.txt 2>stderr)
expect_run "the example under qemu-aarch64" "$work/topics.txt" "$work/stderr" \
  "$expected" "$work/expected_stderr"
rm "$work/topics.txt"

echo "== hardening and version of the Linux binaries"
# hardening-check reads a static-pie as a shared library, as it has no
# PHDR header, and looks for the stack protector among the symbols left
# undefined, of which a static binary has none: readelf shows that it is a
# position-independent executable bound at once, and the pieces it links,
# which carry their symbols, show the stack protector and the fortified
# calls.
for system in linux-x86_64 linux-aarch64; do
  binary=$work/$system/bin/topic_builder
  mkdir -p "$work/$system"
  tar -C "$work/$system" --strip-components=1 -xzf "$package_dir/topic_builder-$version-$system.tar.gz"
  # (The host's objdump cannot disassemble aarch64, which hardening-check
  # says on standard error, and its stack clash check is then unknown.)
  hardening-check "$binary" 2>/dev/null | tee "$work/hardening" || true
  for line in "Read-only relocations: yes" "Immediate binding: yes"; do
    grep -qx " $line" "$work/hardening" || fail "$system: hardening-check does not say $line"
  done
  grep -Eqx ' Position Independent Executable: (yes|no, regular shared library \(ignored\))' \
    "$work/hardening" || fail "$system: hardening-check finds no position-independent executable"
  readelf -hW "$binary" | grep -Eq 'Type: +DYN' || fail "$system: the binary is not position-independent"
  readelf -dW "$binary" | grep -Eq 'FLAGS_1.*NOW.*PIE' || fail "$system: the binary is not a bound PIE"
  expect_static "$binary"
  pieces=$build_dir/$system/libtopic_builder_core.a
  hardening-check "$pieces" >"$work/pieces_hardening" 2>/dev/null || true
  for line in "Stack protected: yes" "Fortify Source functions: yes (some protected functions found)"; do
    grep -qxF " $line" "$work/pieces_hardening" || fail "$system: hardening-check $pieces does not say $line"
  done
  echo "ok: $system static-pie, RELRO, bound at once; its pieces: the stack protector, fortified"
  strings "$binary" | grep -x "topic_builder $version" >/dev/null || fail "$system: no line 'topic_builder $version'"
  echo "ok: $system: strings finds 'topic_builder $version'"
done

echo "== amd64.deb installed, used and removed"
deb=$package_dir/topic-builder_${version}_amd64.deb
# Which of the package's paths the system has before; after removal it has
# those and no other.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||; /^$/d' >"$work/paths"
while read -r path; do
  if [ -e "$path" ]; then echo "$path"; fi
done <"$work/paths" >"$work/existing"
if grep -qx /usr/bin/topic_builder "$work/existing" &&
  ! dpkg -S /usr/bin/topic_builder 2>/dev/null | grep -q '^topic-builder:'; then
  fail "/usr/bin/topic_builder exists and is not from the package: remove it first"
fi
dpkg -i "$deb"
hash -r
[ "$(command -v topic_builder)" = /usr/bin/topic_builder ] ||
  fail "topic_builder from PATH is $(command -v topic_builder || echo nothing)"
(cd "$work" && topic_builder -count "$example" topics.txt 2>stderr)
expect_run "the example from PATH" "$work/topics.txt" "$work/stderr" \
  "$expected" "$work/expected_stderr"
[ "$(man -w topic_builder)" = /usr/share/man/man1/topic_builder.1.gz ] ||
  fail "man finds $(man -w topic_builder), not the package's page"
MANWIDTH=80 man topic_builder >"$work/man.txt" 2>"$work/man_warnings"
[ ! -s "$work/man_warnings" ] || fail "man topic_builder: $(cat "$work/man_warnings")"
if ! grep -q '^NAME' "$work/man.txt" || ! tail -n 1 "$work/man.txt" | grep -q "topic_builder $version"; then
  fail "man topic_builder does not show the page of version $version"
fi
echo "ok: man topic_builder renders, its footer shows topic_builder $version"
dpkg -r topic-builder
status=$(dpkg-query -W -f='${db:Status-Status}' topic-builder 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "after dpkg -r the package is $status"
while read -r path; do
  if [ -e "$path" ] && ! grep -qxF "$path" "$work/existing"; then
    fail "dpkg -r left $path"
  fi
done <"$work/paths"
echo "ok: dpkg -r left nothing behind"

echo "== windows zips under Wine"
if [ -z "${WINEPREFIX:-}" ]; then
  own_wine_prefix=$work/wineprefix
fi
printf '%s sigs counted\r\n' "$(wc -l <"$expected")" >"$work/expected_stderr_windows"
sed 's/$/\r/' "$expected" >"$work/expected_windows"
for system in windows-x64 windows-x86; do
  (cd "$work" && unzip -q "$package_dir/topic_builder-$version-$system.zip")
  unpacked=$work/topic_builder-$version-$system
  members=$(find "$unpacked" -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
  [ "$members" = "LICENSE.txt README.txt topic_builder.exe " ] || fail "$system.zip holds $members"
  for pair in LICENSE.txt:LICENSE README.txt:README.md; do
    [ "$(grep -c $'\r$' "$unpacked/${pair%%:*}")" = "$(wc -l <"$source_dir/${pair#*:}")" ] ||
      fail "$system.zip: ${pair%%:*} does not end every line with CR LF"
  done
  windres=$([ $system = windows-x64 ] && echo x86_64 || echo i686)-w64-mingw32-windres
  "$windres" -i "$unpacked/topic_builder.exe" -O rc >"$work/resources.rc"
  grep -qF "VALUE \"ProductVersion\", \"$version\"" "$work/resources.rc" &&
    grep -qx " FILEVERSION ${version//./, }, 0" "$work/resources.rc" ||
    fail "$system: topic_builder.exe has no version resource of $version"
  strings "$unpacked/topic_builder.exe" | grep -x "topic_builder $version" >/dev/null ||
    fail "$system: no line 'topic_builder $version' in topic_builder.exe"
  echo "ok: $system: topic_builder.exe's version resource says $version"
  cp "$example" "$unpacked/"
  (cd "$unpacked" && sh "$source_dir/cmake/wine-run.sh" "${own_wine_prefix:-$WINEPREFIX}" \
    topic_builder.exe -count signatures.txt topics.txt 2>stderr)
  expect_run "the example from $system.zip under Wine" "$unpacked/topics.txt" \
    "$unpacked/stderr" "$work/expected_windows" "$work/expected_stderr_windows"
done
echo "all release artifacts checked"
