#!/usr/bin/env bash
# Installs the Debian packages that bench/app_start.sh starts and compares with:
# the applications (python3, pandoc, LibreOffice's writer when asked), the
# squashfs tools of the squashfuse way, zsync for the update benchmark
# (bench/update_bench.sh), and strace, which bench/server_work.sh and
# bench/compress_hints.sh run. Kept apart from deps/install-packages.sh, whose list is part of the dependency build's cache key: the benchmarks' apps
# have nothing to do with building the project.
#
#   bench/install-bench-packages.sh [libreoffice]   (as root)
#
# Only missing packages are installed; with all of them present it does
# nothing (no `apt-get update` either).
set -euo pipefail

packages=(python3 pandoc squashfuse squashfs-tools fuse3 binutils zsync strace)
for extra in "$@"; do
    case $extra in
        libreoffice) packages+=(libreoffice-writer-nogui) ;;
        *) echo "install-bench-packages: unknown extra \"$extra\" (known: libreoffice)" >&2; exit 2 ;;
    esac
done

installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

[ "$(id -u)" = 0 ] || { echo "install-bench-packages: run as root to install ${missing[*]}" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
echo "install-bench-packages: apt-get install ${missing[*]}" >&2
apt-get update >&2
apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
