#!/usr/bin/env bash
# packaging/build-deb.sh BUILD_DIR: packs what `cmake --install` lays out from the build tree
# (configured with CMAKE_INSTALL_PREFIX=/usr) into BUILD_DIR/trambolix_VERSION_amd64.deb, with
# Debian's own files from packaging/debian: the control file (Depends from dpkg-shlibdeps),
# the maintainer scripts, the changelog, the conffile list and the checksums.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$(cd "${1:?usage: build-deb.sh BUILD_DIR}" && pwd)"
say() { printf 'trambolix: %s\n' "$*" >&2; }

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")"
changelog_version="$(sed -n '1s/^trambolix (\([^)]*\)).*/\1/p' "$HERE/debian/changelog")"
if [ "$prefix" != /usr ]; then
    say "the build tree $BUILD installs into $prefix; the package needs CMAKE_INSTALL_PREFIX=/usr"
    exit 1
fi
if [ "$version" != "$changelog_version" ]; then
    say "the project's version is $version, packaging/debian/changelog's $changelog_version: add a changelog entry"
    exit 1
fi

work="$BUILD/deb"
root="$work/root"
rm -rf "$work"
mkdir -p "$root/DEBIAN"
DESTDIR="$root" cmake --install "$BUILD" >/dev/null
# Stripped as dh_strip strips: the symbols and the sections nothing reads at run time.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root"/usr/games/*
for page in trambolix-server trambolix-client; do
    if [ ! -f "$root/usr/share/man/man6/$page.6.gz" ]; then
        say "no manual page $page.6.gz: install help2man and build again"
        exit 1
    fi
done

doc="$root/usr/share/doc/trambolix"
gzip -9n --stdout "$HERE/debian/changelog" > "$doc/changelog.gz"
install -D -m 0644 "$HERE/debian/lintian-overrides" "$root/usr/share/lintian/overrides/trambolix"

# dpkg-shlibdeps finds the libraries' packages; dpkg-gencontrol writes the binary package's
# control file from packaging/debian/control and the changelog, both read from debian/ under
# their working folder.
mkdir -p "$work/src/debian"
cp "$HERE/debian/control" "$HERE/debian/changelog" "$work/src/debian/"
(
    cd "$work/src"
    dpkg-shlibdeps -Tdebian/substvars -e"$root/usr/games/trambolix-server" -e"$root/usr/games/trambolix-client" \
        2>"$work/shlibdeps.log" || { cat "$work/shlibdeps.log" >&2; exit 1; }
    dpkg-gencontrol -ptrambolix -P"$root" -Tdebian/substvars 2>"$work/gencontrol.log" \
        || { cat "$work/gencontrol.log" >&2; exit 1; }
)
(cd "$root" && find etc -type f -printf '/%p\n' | sort) > "$root/DEBIAN/conffiles"
for script in postinst prerm postrm; do
    install -m 0755 "$HERE/debian/$script" "$root/DEBIAN/$script"
done
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"

deb="$BUILD/trambolix_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
say "packed $deb"
