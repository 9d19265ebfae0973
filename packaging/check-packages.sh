#!/bin/bash
# Builds the source tarball of the release files as the distributions do,
# each build running the packager's tests: the RPM of
# packaging/rpm/topic_builder.rpmbuild by `rpmbuild -bb`, and the Debian package
# of packaging/debian, copied to debian/ as the README says, by
# `dpkg-buildpackage -us -uc -b`. Then checks that lintian finds nothing in
# the Debian package, and that each package's binary is linked dynamically,
# carries its version and runs the shipped example; the Debian one with
# every hardening feature of dpkg-buildflags.
#
#   packaging/check-packages.sh [BUILD_DIR]      (after the package workflow)
#
# BUILD_DIR is the package preset's build folder, build/package by default.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$(cd "${1:-build/package}" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
tarball=$build_dir/release/topic_builder-$version.tar.gz
# The jobs of the presets' builds, for building and testing alike.
jobs=4
export LC_ALL=C

work=$(mktemp -d "${TMPDIR:-/tmp}/topic_builder_packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-packages.sh: $*" >&2
  exit 1
}

# built WHAT LOG COMMAND...: runs the build, its output in LOG, shown if it
# fails; then the tests' summary line, which the build must have printed.
built() {
  local what=$1 log=$2
  shift 2
  local start=$SECONDS
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    fail "$what failed (its log: above)"
  fi
  grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+' "$log" ||
    fail "$what ran no tests"
  echo "ok: $what, in $((SECONDS - start)) s; skipped: $(grep -c '(Skipped)$' "$log" || true)"
}

# expect_binary WHAT BINARY: linked dynamically, with the version line, and
# the example numbered as shipped.
expect_binary() {
  readelf -lW "$2" | grep -q 'program interpreter' || fail "$1: the binary is linked statically"
  strings "$2" | grep -x "topic_builder $version" >/dev/null || fail "$1: no line 'topic_builder $version'"
  (cd "$work" && "$2" -count "$source_dir/examples/signatures.txt" topics.txt 2>stderr)
  cmp -s "$work/topics.txt" "$source_dir/examples/count_topics.txt" ||
    fail "$1: the example's topic differs"
  [ "$(cat "$work/stderr")" = "$(wc -l <"$source_dir/examples/count_topics.txt") sigs counted" ] ||
    fail "$1: standard error was '$(cat "$work/stderr")'"
  rm "$work/topics.txt" "$work/stderr"
  echo "ok: $1 is linked dynamically, holds 'topic_builder $version' and numbers the example"
}

# expect_man_page WHAT ROOT: the page shows the release's date and version,
# whatever SOURCE_DATE_EPOCH the package build set.
expect_man_page() {
  local page
  page=$(echo "$2"/usr/share/man/man1/topic_builder.1*)
  zcat -f "$page" | head -n 1 >"$work/th"
  [ "$(cat "$work/th")" = ".TH TOPIC_BUILDER 1 $release_day \"topic_builder $version\" \"User Commands\"" ] ||
    fail "$1: the man page's first line is $(cat "$work/th")"
  echo "ok: $1 shows $release_day and $version"
}

[ -f "$tarball" ] || fail "no $tarball: run cmake --workflow --preset package first"
release_day=$(date -u -d "@$(tar -xzOf "$tarball" "topic_builder-$version/SOURCE_DATE_EPOCH")" +%Y-%m-%d)

echo "== rpmbuild -bb packaging/rpm/topic_builder.rpmbuild"
top=$work/rpmbuild
mkdir -p "$top/SOURCES"
cp "$tarball" "$top/SOURCES/"
# Debian's rpm database holds none of the system's packages, so the
# BuildRequires (installed as Debian packages) are not checked: --nodeps.
built "rpmbuild -bb" "$work/rpmbuild.log" rpmbuild -bb --nodeps --define "_topdir $top" \
  --define "_smp_ncpus_max $jobs" packaging/rpm/topic_builder.rpmbuild
rpm=$top/RPMS/$(uname -m)/topic_builder-$version-1.$(uname -m).rpm
rpm -qlp "$rpm"
mkdir "$work/rpm-root"
rpm2archive -n <"$rpm" | tar -C "$work/rpm-root" -x
expect_binary "the RPM's binary" "$work/rpm-root/usr/bin/topic_builder"
expect_man_page "the RPM's man page" "$work/rpm-root"

echo "== dpkg-buildpackage -us -uc -b"
mkdir "$work/debian"
tar -C "$work/debian" -xzf "$tarball"
tree=$work/debian/topic_builder-$version
cp -r "$tree/packaging/debian" "$tree/debian"
built "dpkg-buildpackage -us -uc -b" "$work/dpkg-buildpackage.log" \
  env -C "$tree" DEB_BUILD_OPTIONS=parallel=$jobs dpkg-buildpackage -us -uc -b
changes=$(echo "$work"/debian/topic-builder_"$version"-*_"$(dpkg --print-architecture)".changes)
lintian --fail-on error,warning --display-info --pedantic "$changes"
echo "ok: lintian, no error or warning"
deb=$(echo "$work"/debian/topic-builder_"$version"-*_"$(dpkg --print-architecture)".deb)
dpkg-deb -c "$deb"
dpkg-deb -x "$deb" "$work/deb-root"
expect_binary "the Debian package's binary" "$work/deb-root/usr/bin/topic_builder"
expect_man_page "the Debian package's man page" "$work/deb-root"
hardening-check "$work/deb-root/usr/bin/topic_builder" | tee "$work/hardening" || true
for line in "Position Independent Executable: yes" "Stack protected: yes" \
  "Fortify Source functions: yes" "Read-only relocations: yes" "Immediate binding: yes"; do
  grep -q "^ $line" "$work/hardening" || fail "the Debian package's binary: hardening-check does not say $line"
done
echo "ok: the Debian package's binary is built with hardening=+all"
