#!/usr/bin/env bash
# Builds the Debian package of the build into a temporary directory (CPack's
# DEB generator, as `make deb` does) and checks it without installing it: its
# fields, its exact file list with modes and owners, that its Depends name the
# package of every shared library its programs load, that the launcher in it
# is the static one as built, and that no program in it carries debug
# information.
#
# Usage: debian_package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1 version=$2
readonly build version

work=$(mktemp -d /tmp/ryx-deb-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
expect_eq() {  # WHAT EXPECTED ACTUAL
    [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    exit 1
fi
architecture=$(dpkg --print-architecture)
deb=$work/ryx_${version}_${architecture}.deb
[[ -f $deb ]] || { ls "$work" >&2; cat "$work/cpack.log" >&2; exit 1; }

expect_eq Package ryx "$(dpkg-deb -f "$deb" Package)"
expect_eq Version "$version" "$(dpkg-deb -f "$deb" Version)"
expect_eq Architecture "$architecture" "$(dpkg-deb -f "$deb" Architecture)"
expect_eq Recommends fuse3 "$(dpkg-deb -f "$deb" Recommends)"

# mode owner path, everything under /usr, nothing from the build tree.
expect_eq "file list" "$(cat <<'LIST'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/ryx
-rwxr-xr-x root/root ./usr/bin/ryx-pack
drwxr-xr-x root/root ./usr/libexec/
drwxr-xr-x root/root ./usr/libexec/ryx/
-rwxr-xr-x root/root ./usr/libexec/ryx/mkfs.erofs
-rwxr-xr-x root/root ./usr/libexec/ryx/ryx-launcher
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/ryx/
-rw-r--r-- root/root ./usr/share/doc/ryx/README.md
-rw-r--r-- root/root ./usr/share/doc/ryx/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/ryx-pack.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/ryx.1.gz
LIST
)" "$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)"

dpkg-deb -x "$deb" "$work/root"
cmp -s "$build/ryx-launcher" "$work/root/usr/libexec/ryx/ryx-launcher" ||
    fail "the packaged launcher differs from $build/ryx-launcher"
readelf -n "$work/root/usr/libexec/ryx/ryx-launcher" |
    grep -F "Packaging Metadata: {\"name\":\"ryx-launcher\",\"version\":\"$version\"}" >/dev/null ||
    fail "the packaged launcher has no version note"
[[ -z $(readelf -d "$work/root/usr/libexec/ryx/ryx-launcher" 2>/dev/null | grep NEEDED) ]] ||
    fail "the packaged launcher loads shared libraries"
zcat "$work/root/usr/share/man/man1/ryx-pack.1.gz" | grep -- 'version' >/dev/null ||
    fail "the man page does not describe --version"
zcat "$work/root/usr/share/man/man1/ryx.1.gz" | grep -- 'pkeyutl' >/dev/null ||
    fail "the ryx man page does not show the openssl check"

# The installed package that owns a library file, under any of its names (the
# link ldconfig lists, the file it points to, with or without /usr in front).
package_of() {
    local path=$1 real candidate
    real=$(realpath "$path")
    local owner
    for candidate in "$path" "$real" "${real#/usr}" "/usr$path"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | awk -F: 'NR == 1 { print $1 }') || true
        [[ -n $owner ]] && { echo "$owner"; return 0; }
    done
    return 1
}

# Every shared library that a packaged program loads comes from a package the
# Depends field names.
depends=$(dpkg-deb -f "$deb" Depends)
dependency_names=" $(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$depends" | xargs) "
for program in usr/bin/ryx-pack usr/bin/ryx usr/libexec/ryx/mkfs.erofs usr/libexec/ryx/ryx-launcher; do
    file=$work/root/$program
    if readelf -S "$file" | grep '\.debug_info' >/dev/null; then
        fail "$program carries debug information"
    fi
    while read -r library; do
        # awk reads to the end: a reader that stops early would end ldconfig by
        # SIGPIPE, which pipefail and set -e turn into a silent exit.
        path=$(ldconfig -p |
            awk -v name="$library" '$1 == name && /x86-64/ && !found { print $NF; found = 1 }')
        [[ -n $path ]] || { fail "$program: no $library on this machine"; continue; }
        owner=$(package_of "$path") || { fail "$program: no package owns $path"; continue; }
        [[ $dependency_names == *" $owner "* ]] ||
            fail "$program loads $library from package $owner, which Depends ($depends) does not name"
    done < <(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

if ((failures)); then
    printf '%d check(s) failed\n' "$failures" >&2
    exit 1
fi
echo "Debian package $(basename "$deb"): fields, $(dpkg-deb -c "$deb" | wc -l) entries and Depends ($depends) as expected"
