#!/usr/bin/env bash
# packaging/container/build-image.sh BUILD_DIR: the dedicated server's image from the build
# tree's headless-capable server program, as trambolix-server:VERSION (and :latest), with
# podman. Everything goes into BUILD_DIR/container: the root folder the image is made of
# (the program, the libraries ldd names, passwd and group for the server's user).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$(cd "${1:?usage: build-image.sh BUILD_DIR}" && pwd)"
say() { printf 'trambolix: %s\n' "$*" >&2; }

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
program="$BUILD/server/trambolix-server"
[ -x "$program" ] || { say "no server program in $BUILD/server: build it first"; exit 1; }

work="$BUILD/container"
root="$work/root"
rm -rf "$work"
mkdir -p "$root/usr/games" "$root/etc" "$root/tmp"
chmod 1777 "$root/tmp"
install -m 0755 "$program" "$root/usr/games/trambolix-server"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/games/trambolix-server"
# Every library the program loads, at the path the dynamic loader finds it at.
ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done
# The server's user, which the image runs as.
printf 'root:x:0:0:root:/nonexistent:/sbin/nologin\ntrambolix:x:65532:65532:TRAMBOLIX server:/nonexistent:/sbin/nologin\n' \
    > "$root/etc/passwd"
printf 'root:x:0:\ntrambolix:x:65532:\n' > "$root/etc/group"
cp "$HERE/Containerfile" "$work/Containerfile"

image="trambolix-server:$version"
# Docker's image format keeps the health check (the OCI format has none); runc, because
# podman's default runtime fails on hosts with hybrid cgroups.
podman --runtime runc build --quiet --isolation=chroot --format docker --tag "$image" --tag trambolix-server:latest \
    --file "$work/Containerfile" "$work" >/dev/null
say "built image $image ($(podman image inspect --format '{{.Size}}' "$image" | awk '{ printf "%.1f MB", $1 / 1e6 }'))"
