# shellcheck shell=bash
# shellcheck disable=SC2016,SC2034,SC2154  # loader lines are written unexpanded; the apps' arrays are read
# through namerefs; work comes from the sourcing script
# The app start benchmark's trees (sourced, not run): real applications from
# Debian packages relocated into trees with the loader at their root and the
# application root layers/bench/main/files. Needs `work` (trees go to
# $work/trees/NAME) and bench_fail from bench_lib.sh. For each app NAME:
# NAME_tree lays out the tree, NAME_native and NAME_args are the native command
# and the arguments every way gives the program, NAME_prepare (when defined)
# runs once before the first timed run.

# ---- trees ------------------------------------------------------------------

app_root() { echo "$work/trees/$1/layers/bench/main/files"; }

# The loader at the tree's root: runs PROGRAM through the tree's own dynamic
# loader with the library directories LIBS (both relative to the application
# root, LIBS separated by ":"), after the given shell lines. Outside a bundle run
# (squashfuse, --mount) it finds the application root beside itself.
write_loader() {  # APP PROGRAM LIBS [SHELL_LINE...]
    local app=$1 program=$2 libs=\$app/${3//:/:\$app/}
    shift 3
    {
        echo '#!/bin/sh'
        echo 'app=${TARNWICK_RYX_APPROOT:-${0%/*}/layers/bench/main/files}'
        printf '%s\n' "$@"
        echo "exec \"\$app/lib/ld-linux-x86-64.so.2\" --library-path \"$libs\" \"\$app/$program\" \"\$@\""
    } >"$work/trees/$app/loader"
    chmod 0755 "$work/trees/$app/loader"
}

# Copies the shared libraries of every ELF file below the application root that
# are not in the tree already, and the dynamic loader, into its lib/. ldd gives
# the whole closure of each file; a library it cannot find ends the bench.
copy_elf_closure() {  # APPLICATION_ROOT
    local root=$1 file name path
    mkdir -p "$root/lib"
    find "$root" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0 |
        while IFS= read -r -d '' file; do
            cmp -s -n 4 "$file" <(printf '\177ELF') || continue
            ldd "$file" 2>/dev/null | awk -v file="$file" '
                $2 == "=>" && $3 == "not" { print "missing", $1, file; next }
                $2 == "=>" && $3 ~ /^\// { print $1, $3; next }
                NF == 2 && $1 ~ /^\// { name = $1; sub(/.*\//, "", name); print name, $1 }' || true
        done | sort -u >"$work/closure"
    if grep '^missing ' "$work/closure" >&2; then bench_fail "libraries not found (above)"; fi
    while read -r name path; do
        case $path in "$root"/*) continue ;; esac  # found in the tree by its RUNPATH
        [ -e "$root/lib/$name" ] || cp -L "$path" "$root/lib/$name"
    done <"$work/closure"
}

# Replaces each symbolic link below DIR that points outside DIR by a copy of what
# it points to (dangling links go), until none is left.
resolve_outside_links() {  # DIR
    local dir=$1 link target changed=1
    while ((changed)); do
        changed=0
        while IFS= read -r -d '' link; do
            target=$(readlink -f "$link") || target=
            case $target in "$dir"/*) continue ;; esac
            rm "$link"
            [ -e "$target" ] && cp -a --dereference "$target" "$link"
            changed=1
        done < <(find "$dir" -type l -print0)
    done
}

# ---- apps: NAME_tree lays out the tree; NAME_native and NAME_args are the
# ---- native command and the arguments every way gives the program

python_program=$(readlink -f /usr/bin/python3)
python_version=$("$python_program" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
python_native=("$python_program")
python_args=(-c 'import json, email.parser, email.policy, http.client, urllib.request, decimal, asyncio, sqlite3, argparse, logging, csv, datetime, xml.etree.ElementTree as et
print(json.dumps([str(decimal.Decimal(1) / 7), sqlite3.sqlite_version, et.fromstring("<a>x</a>").text]))')
python_tree() {
    local root
    root=$(app_root python)
    mkdir -p "$root/bin" "$root/lib"
    cp -a "$python_program" "$root/bin/"
    # The stdlib with Debian's compiled __pycache__, the sources' times kept so
    # that the cached code stays valid.
    cp -a "/usr/lib/python$python_version" "$root/lib/"
    rm -rf "$root/lib/python$python_version/test"
    resolve_outside_links "$root/lib/python$python_version"
    copy_elf_closure "$root"
    write_loader python "bin/${python_program##*/}" lib 'export PYTHONHOME="$app"'
}

pandoc_native=(/usr/bin/pandoc)
pandoc_args=(--version)
pandoc_tree() {
    local root
    root=$(app_root pandoc)
    mkdir -p "$root/bin"
    cp -a /usr/bin/pandoc "$root/bin/"
    copy_elf_closure "$root"
    write_loader pandoc bin/pandoc lib
}

libreoffice_native=(/usr/lib/libreoffice/program/soffice.bin)
# A text file converted into the output directory, with a profile of its own.
libreoffice_args=(-env:UserInstallation="file://$work/libreoffice-profile" --headless --norestore
    --convert-to pdf --outdir "$work/libreoffice-out" "$work/libreoffice-in.txt")
libreoffice_tree() {
    local root
    root=$(app_root libreoffice)
    mkdir -p "$root/lib"
    cp -a /usr/lib/libreoffice "$root/lib/"
    resolve_outside_links "$root/lib/libreoffice"
    # Debian names the installation and its configuration by absolute paths;
    # the tree's copy finds both beside itself, as an unpacked LibreOffice does.
    sed -i -e 's|file:///usr/lib/libreoffice|${ORIGIN}/..|' \
        -e 's|file:///etc/libreoffice/registry|${BRAND_BASE_DIR}/share/registry|g' \
        "$root/lib/libreoffice/program/fundamentalrc"
    # NSS loads its crypto modules by name at run time; no ELF file needs them.
    cp -L /usr/lib/x86_64-linux-gnu/libsoftokn3.so /usr/lib/x86_64-linux-gnu/libfreeblpriv3.so "$root/lib/"
    copy_elf_closure "$root"
    write_loader libreoffice lib/libreoffice/program/soffice.bin lib:lib/libreoffice/program
}

# Its first start makes the profile and asks for a restart (status 81); the
# runs measured use the profile made here.
libreoffice_prepare() {
    local status
    for _ in 1 2 3; do
        status=0
        "${libreoffice_native[@]}" "${libreoffice_args[@]}" </dev/null >/dev/null 2>&1 || status=$?
        [ "$status" != 0 ] || return 0
    done
    bench_fail "libreoffice: the native program ends with status $status"
}

true_native=("$work/trees/true/loader")  # on local disk
true_args=()
true_tree() {
    mkdir -p "$(app_root true)"
    printf '#!/bin/sh\nexit 0\n' >"$work/trees/true/loader"
    chmod 0755 "$work/trees/true/loader"
}
