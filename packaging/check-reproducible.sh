#!/bin/bash
# Builds the release files of the checked-out commit twice and checks that
# both give the same bytes: first from a clone, then from the source tarball
# that build made, unpacked at a path of another length, under another umask
# and time zone, with no git on PATH. The second makes every file but the
# source tarball, which is made from a commit.
#
#   packaging/check-reproducible.sh      (from the source tree)
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/topic_builder_reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-reproducible.sh: $*" >&2
  exit 1
}

# package DIRECTORY UMASK TZ PATH: the package workflow in DIRECTORY.
package() {
  if ! (umask "$2" && export TZ=$3 PATH=$4 && cd "$1" && cmake --workflow --preset package) \
    >"$1.log" 2>&1; then
    cat "$1.log" >&2
    fail "the package workflow failed in $1"
  fi
}

first=$work/a
git clone --quiet --no-checkout "$PWD" "$first"
git -C "$first" checkout --quiet --detach "$commit"
package "$first" 022 UTC "$PATH"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$first/build/package/CMakeCache.txt")

# Every program on PATH but git's.
no_git=$work/bin-without-git
mkdir "$no_git"
IFS=: read -ra directories <<<"$PATH"
for directory in "${directories[@]}"; do
  for program in "$directory"/*; do
    name=${program##*/}
    case $name in git | git-*) continue ;; esac
    if [ -x "$program" ] && [ ! -e "$no_git/$name" ]; then ln -s "$program" "$no_git/$name"; fi
  done
done
! PATH=$no_git command -v git >/dev/null || fail "git is still on PATH"

second=$work/second/unpacked/from/the/source/tarball
mkdir -p "$second"
tar -C "$second" -xzf "$first/build/package/release/topic_builder-$version.tar.gz"
second=$second/topic_builder-$version
package "$second" 077 Pacific/Kiritimati "$no_git"

grep -v " topic_builder-$version.tar.gz\$" "$first/build/package/release/SHA256SUMS" \
  >"$work/expected_sums"
if ! diff "$work/expected_sums" "$second/build/package/release/SHA256SUMS"; then
  fail "the build from the source tarball differs from the build of $commit"
fi
echo "ok: $commit built from a clone and again from its source tarball without git gives the same bytes:"
cat "$first/build/package/release/SHA256SUMS"
