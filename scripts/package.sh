#!/usr/bin/env bash
# Makes the Debian package velm-dhcp-profiler-agent_<version>_<arch>.deb:
# sets up the machine and builds (scripts/build.sh), installs the build with
# the prefix /usr into a staging tree, adds what Debian wants beside it
# (copyright, changelog, lintian's overrides, control, conffiles, md5sums)
# and packs it with dpkg-deb. The version is the agent's own, as its usage
# text shows it; dist/debian/changelog must have an entry for it.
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
maintainer="VELM developers <velm@example.org>"
dist="$top/dist"

[ "$do_build" = 0 ] || bash "$top/scripts/build.sh"
agent="$build/$name"
[ -x "$agent" ] || { echo "package: no agent at $agent; build first" >&2; exit 1; }

# The agent's usage text says "..., version V" on its first line (and exits
# with status 255, as -h does).
version=$("$agent" -h 2>/dev/null | sed -n '1s/.*, version \([^ ]*\)$/\1/p' || true)
[ -n "$version" ] || { echo "package: cannot read the version from '$agent -h'" >&2; exit 1; }
logged=$(dpkg-parsechangelog -l "$dist/debian/changelog" -S Version)
if [ "$logged" != "$version" ]; then
  echo "package: the agent is version $version, dist/debian/changelog's latest entry $logged" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb="$out/${name}_${version}_${arch}.deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/debian/$name"   # where dpkg-shlibdeps expects a package's files
mkdir -p "$root/DEBIAN"
DESTDIR="$root" cmake --install "$build" --prefix /usr --strip >/dev/null
# Also without the compiler's notes, as Debian's own packages are.
strip --remove-section=.comment --remove-section=.note \
  "$root/usr/sbin/$name" "$root/usr/bin/velm-report-receiver"

doc="$root/usr/share/doc/$name"
install -d "$doc" "$root/usr/share/lintian/overrides"
install -m 0644 "$dist/debian/copyright" "$doc/copyright"
gzip -9n <"$dist/debian/changelog" >"$doc/changelog.Debian.gz"
install -m 0644 "$dist/debian/lintian-overrides" "$root/usr/share/lintian/overrides/$name"
find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +

# The receiver's shared libraries; the agent is static and needs none. The
# tool takes the package for the folder above DEBIAN, and needs a control
# file of the source naming it.
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "debian/$name/usr/bin/velm-report-receiver" |
          sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

# Ownership is root's in the archive (dpkg-deb --root-owner-group); the modes
# are set here whatever the umask of the build was.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/sbin/$name" "$root/usr/bin/velm-report-receiver"

(cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
   LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
(cd "$root" && find etc -type f -printf '/%p\n' | LC_ALL=C sort) >"$root/DEBIAN/conffiles"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: DHCP fingerprint agent for VELM
 velm-dhcp-profiler-agent watches the BOOTP/DHCP traffic on a network
 interface, or in a saved capture, and forwards each client's parameter
 request list (DHCP option 55), with the frame that carried it, to a VELM
 server in a UDP report checksummed with a shared password.
 velm-report-receiver checks such reports as a server would.
 .
 The systemd unit velm-dhcp-profiler-agent@.service runs one agent per
 interface as a dynamic user that holds only CAP_NET_RAW.
EOF
chmod 0644 "$root/DEBIAN/"*

# The date of the latest changelog entry stamps the archive and caps the
# files' times, so the same tree always makes the same package.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$dist/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH
mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
