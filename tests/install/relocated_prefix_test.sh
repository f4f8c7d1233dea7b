#!/usr/bin/env bash
# Installs the build into a staging directory (DESTDIR), moves the installed
# prefix somewhere else and packs, signs, verifies and runs the example bundle from there, as
# root and as "nobody", with an empty home, a plain PATH and nothing from the
# build tree: the packer must find the launcher and mkfs.erofs relative to its
# own location.
#
# Usage: relocated_prefix_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail

build=$1 source=$2 version=$3
readonly build source version

work=$(mktemp -d /tmp/ryx-install-test.XXXXXX)
chmod 0755 "$work"
# Whatever happens, nothing stays mounted below the work directory.
cleanup() {
    local status=$? target
    set +e
    while read -r target; do
        if [[ $target == "$work"/* ]]; then umount -l "$target"; fi
    done < <(findmnt -rn -o TARGET | sort -r)
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
expect_eq() {  # WHAT EXPECTED ACTUAL
    [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

# The files an install lays out, and nothing else.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/ryx >"$work/install.log" ||
    { cat "$work/install.log" >&2; exit 1; }
mkdir -p "$work/moved"
mv "$work/stage/opt/ryx" "$work/moved/prefix"
prefix=$work/moved/prefix
expect_eq "installed files" "$(printf '%s\n' bin/ryx bin/ryx-pack libexec/ryx/mkfs.erofs libexec/ryx/ryx-launcher \
    share/doc/ryx/README.md share/doc/ryx/copyright share/man/man1/ryx-pack.1.gz share/man/man1/ryx.1.gz)" \
    "$(cd "$prefix" && find . -type f -printf '%P\n' | sort)"
# The launcher as built: its signature note still empty for the packer to fill.
cmp -s "$build/ryx-launcher" "$prefix/libexec/ryx/ryx-launcher" ||
    fail "the installed launcher differs from $build/ryx-launcher"

# A wrapper in front of the installed mkfs.erofs records that it is the one run.
mv "$prefix/libexec/ryx/mkfs.erofs" "$prefix/libexec/ryx/mkfs.erofs.real"
printf '#!/bin/sh\necho "$0" >>%s/mkfs-runs\nexec "$0.real" "$@"\n' "$work" >"$prefix/libexec/ryx/mkfs.erofs"
chmod 0755 "$prefix/libexec/ryx/mkfs.erofs"
touch "$work/mkfs-runs"
chmod 0666 "$work/mkfs-runs"

cp -R "$source/examples/hello" "$work/hello"
mkdir -m 0777 "$work/out"
mkdir -m 0700 "$work/home-root" "$work/runtime-root"
mkdir -m 0700 "$work/home-nobody" "$work/runtime-nobody"
chown nobody "$work/home-nobody" "$work/runtime-nobody"

# Runs a command as USER (root or nobody) in a clean environment.
as_user() {
    local user=$1
    shift
    local environment=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home-$user"
                       XDG_RUNTIME_DIR="$work/runtime-$user")
    # A sanitizer build's reports still go where tests/sanitize.sh collects them.
    local name
    for name in ASAN_OPTIONS UBSAN_OPTIONS; do
        if [[ -n ${!name-} ]]; then environment+=("$name=${!name}"); fi
    done
    if [[ $user == root ]]; then
        (cd "$work/out" && timeout 120 "${environment[@]}" "$@")
    else
        (cd "$work/out" && timeout 120 setpriv --reuid=nobody --regid=nogroup --clear-groups \
            "${environment[@]}" "$@")
    fi
}

expect_eq "ryx-pack --version" "ryx-pack (ryx) $version" "$(as_user root "$prefix/bin/ryx-pack" --version)"
expect_eq "ryx --version" "ryx (ryx) $version" "$(as_user root "$prefix/bin/ryx" --version)"

fuse_usable=0
if [[ ${CI-} == true ]] || { [[ -c /dev/fuse ]] && grep -qw fuse /proc/filesystems; }; then
    fuse_usable=1
fi
expected_output="$(cat "$source/examples/hello/image/layers/org.example.hello/binary/files/share/greeting.txt")
I got 2 argument(s):
  [first word]
  [second]"

for user in root nobody; do
    bundle=$work/out/hello-$user.ryx
    : >"$work/mkfs-runs"
    key=$work/out/key-$user
    if ! as_user "$user" "$prefix/bin/ryx" key new "$key" >/dev/null 2>"$work/pack.err"; then
        fail "making a key as $user: $(cat "$work/pack.err")"
        continue
    fi
    if ! as_user "$user" "$prefix/bin/ryx-pack" --meta="$work/hello/meta.json" --dir="$work/hello/image" \
        -o "$bundle" --sign="$key" --sequence=1 2>"$work/pack.err"; then
        fail "packing as $user: $(cat "$work/pack.err")"
        continue
    fi
    expect_eq "mkfs.erofs run when packing as $user" "$prefix/libexec/ryx/mkfs.erofs" "$(cat "$work/mkfs-runs")"
    # The installed ryx pins the key on first sight, re-signs in place and checks again.
    status=0
    verdict=$(as_user "$user" "$prefix/bin/ryx" verify "$bundle" 2>&1 | tail -n 1) || status=$?
    expect_eq "first verify as $user" "verdict: trusted (first use: key pinned for org.example.hello)" "$verdict"
    as_user "$user" "$prefix/bin/ryx" sign --key="$key" --sequence=2 "$bundle" >/dev/null 2>"$work/sign.err" ||
        fail "signing as $user: $(cat "$work/sign.err")"
    verdict=$(as_user "$user" "$prefix/bin/ryx" verify --full "$bundle" 2>&1 | tail -n 1) || status=$?
    expect_eq "second verify as $user" "verdict: trusted (pinned key)" "$verdict"
    verdict=$(as_user "$user" "$prefix/bin/ryx" verify --key="$key.pub" "$bundle" 2>&1 | tail -n 1) || status=$?
    expect_eq "verify with the key as $user" "verdict: trusted (signed by the given key)" "$verdict"
    expect_eq "status of the verifications as $user" 0 "$status"
    [[ -f $work/home-$user/.local/share/ryx/trusted ]] || fail "no trust file in the home of $user"
    status=0
    output=$(as_user "$user" "$bundle" -- "first word" second 2>"$work/run.err") || status=$?
    expect_eq "status of the bundle run as $user" 0 "$status"
    expect_eq "output of the bundle run as $user" "$expected_output" "$output"
    if ((fuse_usable)) && [[ $user == root ]]; then
        expect_eq "standard error of the bundle run as root" "" "$(cat "$work/run.err")"
    fi
    # The launcher's version note travels into every bundle.
    readelf -n "$bundle" |
        grep -F "Packaging Metadata: {\"name\":\"ryx-launcher\",\"version\":\"$version\"}" >/dev/null ||
        fail "readelf -n $bundle shows no launcher version note: $(readelf -n "$bundle")"
done

if ((failures)); then
    printf '%d check(s) failed\n' "$failures" >&2
    exit 1
fi
echo "relocated install: packed, signed, verified and ran the example as root and nobody"
