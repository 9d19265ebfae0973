#!/bin/bash
# Builds the release artifacts of the checked-out commit twice, one build
# after the other, from two clones at paths of different lengths, under
# different umasks and time zones, and checks that both give the same
# SHA256SUMS.
#
#   packaging/check-reproducible.sh      (from the source tree)
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/topic_builder_reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# build DIRECTORY UMASK TZ
build() {
  mkdir -p "$(dirname "$1")"
  if ! (umask "$2" && export TZ=$3 && git clone --quiet --no-checkout "$PWD" "$1" &&
    git -C "$1" checkout --quiet --detach "$commit" &&
    cd "$1" && cmake --workflow --preset package) >"$1.log" 2>&1; then
    cat "$1.log" >&2
    echo "check-reproducible.sh: the package workflow failed in $1" >&2
    exit 1
  fi
}

build "$work/a" 022 UTC
build "$work/second/clone/of/the/commit" 077 Pacific/Kiritimati
if ! diff "$work/a/build/package/SHA256SUMS" \
  "$work/second/clone/of/the/commit/build/package/SHA256SUMS"; then
  echo "check-reproducible.sh: two builds of $commit differ" >&2
  exit 1
fi
echo "ok: two builds of $commit in two directories give the same SHA256SUMS:"
cat "$work/a/build/package/SHA256SUMS"
