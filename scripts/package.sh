#!/usr/bin/env bash
# Makes the Debian package velm-dhcp-profiler-agent_<version>_<arch>.deb
# with debhelper: sets up the machine and builds (scripts/build.sh), then
# runs dpkg-buildpackage -b on a copy of debian/ in a folder of its own,
# where debian/rules installs the build with the prefix /usr and debhelper
# makes the package (control, dependencies, md5sums, conffiles, maintainer
# scripts, stripping, compressed manual pages and changelog). The version is
# the agent's own, as its usage text shows it, which the build takes from
# debian/changelog's latest entry: a build older than that entry is refused.
#
#   bash scripts/package.sh [--no-build] [--build-dir DIR] [--output-dir DIR]
#
# --no-build packages DIR as it is (default build/release, which build.sh
# makes); the package is written to --output-dir (default build). The last
# line of output is the package's path.
set -euo pipefail
umask 022

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
out="$top/build"
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) do_build=0; shift ;;
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --output-dir) out=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: $0 [--no-build] [--build-dir DIR] [--output-dir DIR]" >&2; exit 2 ;;
  esac
done

name=velm-dhcp-profiler-agent

[ "$do_build" = 0 ] || bash "$top/scripts/build.sh"
agent="$build/$name"
[ -x "$agent" ] || { echo "package: no agent at $agent; build first" >&2; exit 1; }

# The agent's usage text says "..., version V" on its first line (and exits
# with status 255, as -h does).
version=$("$agent" -h 2>/dev/null | sed -n '1s/.*, version \([^ ]*\)$/\1/p' || true)
[ -n "$version" ] || { echo "package: cannot read the version from '$agent -h'" >&2; exit 1; }
logged=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
if [ "$logged" != "$version" ]; then
  echo "package: the agent is version $version, debian/changelog's latest entry $logged" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb="${name}_${version}_${arch}.deb"

# dpkg-buildpackage writes into the folder above the source and debhelper
# into debian/: both are a folder of this run's, so the tree stays clean and
# two runs do not meet. The copy's files get the modes of this umask.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cp -r "$top/debian" "$work/src/debian"
# The date of the latest changelog entry (dpkg-buildpackage's
# SOURCE_DATE_EPOCH) stamps the archive and caps the files' times, so the
# same build always makes the same package.
if ! (cd "$work/src" && VELM_BUILD_DIR="$build" \
        dpkg-buildpackage -b -us -uc --no-sign >"$work/build.log" 2>&1); then
  cat "$work/build.log" >&2
  echo "package: dpkg-buildpackage failed" >&2
  exit 1
fi
mkdir -p "$out"
mv "$work/$deb" "$out/$deb"
echo "$out/$deb"
