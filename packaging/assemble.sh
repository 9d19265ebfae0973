#!/bin/sh
# Makes the release files from the commit and the binaries of the package-*
# builds:
#
#   assemble.sh SOURCE_DIR VERSION EPOCH SOURCE_TARBALL MAN_PAGE BUILD_DIR OUTPUT_DIR
#
# EPOCH is the release date in seconds since 1970; SOURCE_TARBALL is ON
# where SOURCE_DIR is a git checkout, whose HEAD the source tarball holds,
# and OFF in a tree that is none. MAN_PAGE is the configured one (its footer
# shows the date and VERSION); BUILD_DIR holds linux-x86_64/topic_builder and
# the other three. OUTPUT_DIR is made anew with the source tarball, two
# Linux .tar.gz, two .deb, two .zip and SHA256SUMS over them.
#
# The same commit gives the same bytes wherever and whenever it is built:
# every time stored is EPOCH, members are sorted, owned by root, with modes
# set here rather than from the umask, and gzip stores no name or time.
set -eu
if [ $# -ne 7 ]; then
  echo "usage: assemble.sh SOURCE_DIR VERSION EPOCH SOURCE_TARBALL MAN_PAGE BUILD_DIR OUTPUT_DIR" >&2
  exit 2
fi
source_dir=$1
version=$2
SOURCE_DATE_EPOCH=$3
source_tarball=$4
man_page=$5
build_dir=$6
output_dir=$7

export LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH
umask 022

fail() {
  echo "assemble.sh: $*" >&2
  exit 1
}

# The release history is told in NEWS and again in each distribution's
# changelog: all three begin with this version.
news_version=$(sed -n 's/^topic_builder \([^ ]*\) (.*)$/\1/p' "$source_dir/NEWS" | head -n 1)
[ "$news_version" = "$version" ] || fail "NEWS begins with $news_version, not $version"
debian_version=$(sed -n '1s/^topic-builder (\(.*\)-[^-]*).*/\1/p' "$source_dir/packaging/debian/changelog")
[ "$debian_version" = "$version" ] ||
  fail "packaging/debian/changelog begins with $debian_version, not $version"
rpm_version=$(sed -n 's/^Version: *//p' "$source_dir/packaging/rpm/topic_builder.rpmbuild")
[ "$rpm_version" = "$version" ] || fail "packaging/rpm/topic_builder.rpmbuild has Version $rpm_version, not $version"

package=topic-builder # a Debian package name has no underscore
maintainer="The topic_builder developers <developers@topic-builder.invalid>"

stage=$build_dir/stage
rm -rf "$stage" "$output_dir"
mkdir -p "$stage" "$output_dir"
output_dir=$(cd "$output_dir" && pwd)

# CR LF line ends and a byte order mark, so that Notepad shows the text and
# its UTF-8 as they are, whichever version it is.
windows_text() {
  printf '\357\273\277' >"$2"
  sed 's/$/\r/' "$1" >>"$2"
  chmod 644 "$2"
}

# tar_gz DIR NAME: the folder NAME of DIR as OUTPUT_DIR/NAME.tar.gz; files
# and folders are writable by the owner alone, and executable where they
# were.
tar_gz() {
  tar -C "$1" --create --format=gnu --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
    --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX "$2" | gzip -9n >"$output_dir/$2.tar.gz"
}

# zip_folder DIR NAME: the folder NAME of DIR as OUTPUT_DIR/NAME.zip. Zip
# stores local time, here UTC; -X leaves out the owners and the other times.
zip_folder() {
  find "$1/$2" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  (cd "$1" && find "$2" | sort | zip -X -q -@ "$output_dir/$2.zip")
}

# The Debian changelog, from NEWS: an entry per release, its lines as they
# are (blank ones left out), under the release's version and day.
debian_changelog() {
  sed -n '/^topic_builder [^ ]* (.*)$/,$p' "$source_dir/NEWS" | {
    day=
    while IFS= read -r line; do
      case $line in
      "topic_builder "*" ("*")")
        [ -z "$day" ] || printf '\n -- %s  %s\n\n' "$maintainer" "$(date -u -R -d "$day")"
        release=${line#topic_builder }
        day=${release#* (}
        day=${day%)}
        printf '%s (%s) unstable; urgency=medium\n\n' "$package" "${release%% *}"
        ;;
      "") ;;
      *) printf '%s\n' "$line" ;;
      esac
    done
    printf '\n -- %s  %s\n' "$maintainer" "$(date -u -R -d "$day")"
  }
}

# deb ARCHITECTURE BINARY
deb() {
  root=$stage/deb-$1
  mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" \
    "$root/usr/share/doc/$package" "$root/usr/share/lintian/overrides"
  install -m 755 "$2" "$root/usr/bin/topic_builder"
  gzip -9n <"$man_page" >"$root/usr/share/man/man1/topic_builder.1.gz"
  install -m 644 "$source_dir/packaging/debian/copyright" "$root/usr/share/doc/$package/copyright"
  debian_changelog | gzip -9n >"$root/usr/share/doc/$package/changelog.gz"
  cp "$source_dir/packaging/lintian-overrides" "$root/usr/share/lintian/overrides/$package"
  find "$root" -type f -exec chmod go-w,a+r {} +

  # dpkg-shlibdeps reads the package's names from debian/control. The
  # binary is statically linked: it finds no library, so Depends stays
  # empty, and it warns that the dynamic section of the static-pie names no
  # symbol; its messages are shown only if it fails.
  shlibdeps=$stage/shlibdeps-$1
  mkdir -p "$shlibdeps/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" \
    >"$shlibdeps/debian/control"
  if ! (cd "$shlibdeps" && DEB_HOST_ARCH=$1 dpkg-shlibdeps -O "$root/usr/bin/topic_builder") \
    >"$shlibdeps/substvars" 2>"$shlibdeps/messages"; then
    cat "$shlibdeps/messages" >&2
    exit 1
  fi
  depends=$(sed -n 's/^shlibs:Depends=//p' "$shlibdeps/substvars")

  # Installed-Size as dpkg counts it: KiB rounded up for each file, 1 for
  # each other entry.
  installed_size=$(find "$root" -mindepth 1 -path "$root/DEBIAN" -prune -o -printf '%y %s\n' |
    awk '{ total += $1 == "f" ? int(($2 + 1023) / 1024) : 1 } END { print total }')
  {
    printf '%s\n' "Package: $package" "Version: $version" "Architecture: $1" \
      "Maintainer: $maintainer" "Installed-Size: $installed_size"
    [ -z "$depends" ] || printf 'Depends: %s\n' "$depends"
    cat <<EOF
Section: utils
Priority: optional
Description: number lines of a file, or select lines by number, in any order
 topic_builder reads a signature file, one signature per line, and writes a
 topic file of records "N line": every signature under its line number, or
 only those an index file names, in the index's order. Bytes pass through
 unchanged, and it never reports success when anything was lost.
EOF
  } >"$root/DEBIAN/control"
  (cd "$root" && find usr -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"
  chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  # One xz thread, so that the bytes cannot depend on a machine's processor
  # count (xz's multi-threaded output may differ from its single-threaded).
  dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" \
    "$output_dir/${package}_${version}_$1.deb" >/dev/null
}

if [ "$source_tarball" = ON ]; then
  # The commit's files, and the release date for a build without git.
  name=topic_builder-$version
  if [ -n "$(git -C "$source_dir" status --porcelain --untracked-files=no)" ]; then
    echo "assemble.sh: warning: the source tarball holds the last commit, not the changes since" >&2
  fi
  mkdir "$stage/$name"
  git -C "$source_dir" archive --format=tar HEAD | tar -C "$stage/$name" -x
  printf '%s\n' "$SOURCE_DATE_EPOCH" >"$stage/$name/SOURCE_DATE_EPOCH"
  tar_gz "$stage" "$name"
fi

# Laid out as under /usr/local, into which
#   tar -C /usr/local --strip-components=1 -xzf FILE
# installs them.
for target in linux-x86_64:amd64 linux-aarch64:arm64; do
  system=${target%%:*}
  binary=$build_dir/$system/topic_builder
  name=topic_builder-$version-$system
  mkdir -p "$stage/$name/bin" "$stage/$name/share/man/man1"
  install -m 755 "$binary" "$stage/$name/bin/topic_builder"
  install -m 644 "$man_page" "$stage/$name/share/man/man1/topic_builder.1"
  install -m 644 "$source_dir/README.md" "$source_dir/LICENSE" "$stage/$name"
  tar_gz "$stage" "$name"
  deb "${target#*:}" "$binary"
done

for system in windows-x64 windows-x86; do
  name=topic_builder-$version-$system
  mkdir "$stage/$name"
  install -m 755 "$build_dir/$system/topic_builder.exe" "$stage/$name"
  windows_text "$source_dir/README.md" "$stage/$name/README.txt"
  windows_text "$source_dir/LICENSE" "$stage/$name/LICENSE.txt"
  zip_folder "$stage" "$name"
done

(cd "$output_dir" && sha256sum -- *.tar.gz *.deb *.zip >SHA256SUMS)
rm -rf "$stage"
