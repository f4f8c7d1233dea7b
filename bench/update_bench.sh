#!/usr/bin/env bash
# Updates: bytes downloaded and wall time of `ryx update` between two versions of
# a real application tree, against a full download of the new bundle and against
# zsync of the same two trees packed as zstd squashfs images (the way the most
# used single-file format updates), all over one nginx on 127.0.0.1 started here
# with a configuration of its own. Then the mkfs.erofs layouts: how many bytes
# of the new image a block-wise update fetches under each.
#   bench/update_bench.sh [BUILD_DIR]   (RUNS=3)
# The pair: Python 3 with its stdlib and shared libraries (v1); v2 has ten
# stdlib modules edited, one shared library rebuilt (a section added, which
# moves its later bytes) and one module added.
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start update_bench build-bench "${1:-}"
runs=${RUNS:-3}
ryx=$build/ryx
pack=$build/ryx-pack
prefix=$(sed -n 's/^RYX_DEPS_PREFIX:PATH=//p' "$build/CMakeCache.txt")
mkfs=$prefix/bin/mkfs.erofs
require_tools "$ryx" "$pack" "$mkfs" /usr/sbin/nginx "$(command -v zsync)" "$(command -v zsyncmake)" \
    "$(command -v mksquashfs)" "$(command -v curl || echo /usr/bin/curl)" "$(command -v python3)"
bench_work_dir
export SOURCE_DATE_EPOCH=1700000000
uuid=5b8e8a0e-9b7e-4d4c-8a66-0d7f2f5a3c11

nginx_pid=
bench_stop() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
}

# --- the version pair ----------------------------------------------------------
python_tree() {  # TREE
    local tree=$1 root lib
    make_tree "$tree"
    root=$tree/layers/bench/main/files
    mkdir -p "$root/bin" "$root/lib" "$root/libs"
    cp -a /usr/lib/python3.11 "$root/lib/"
    rm -rf "$root/lib/python3.11/__pycache__" "$root/lib/python3.11/test"
    cp /usr/bin/python3.11 "$root/bin/"
    for lib in $(ldd /usr/bin/python3.11 | awk '/=> \// { print $3 }'); do cp -L "$lib" "$root/libs/"; done
}
echo "building the trees ..."
python_tree "$work/v1"
cp -a "$work/v1" "$work/v2"
v2root=$work/v2/layers/bench/main/files
for module in json/encoder.py http/client.py email/message.py asyncio/base_events.py argparse.py \
              subprocess.py typing.py pathlib.py logging/__init__.py urllib/request.py; do
    printf '\n# local change %s\n_update_marker = %d\n' "$module" "$RANDOM" >>"$v2root/lib/python3.11/$module"
done
library=$(find "$v2root/libs" -name 'libexpat*' -o -name 'libz.so*' | head -n1)
head -c 3000 /dev/urandom >"$work/extra.bin"
objcopy --add-section .note.rebuild="$work/extra.bin" "$library" "$library.new" && mv "$library.new" "$library"
head -c 20000 /dev/urandom | base64 >"$v2root/lib/python3.11/added_module.py"
bench_meta >"$work/meta.json"
"$ryx" key new "$work/publisher.key" >/dev/null
"$pack" --meta="$work/meta.json" --dir="$work/v1" --uuid=$uuid --sign="$work/publisher.key" --sequence=1 \
    -o "$work/v1.ryx" >/dev/null
"$pack" --meta="$work/meta.json" --dir="$work/v2" --uuid=$uuid --sign="$work/publisher.key" --sequence=2 \
    -o "$work/v2.ryx" >/dev/null
mksquashfs "$work/v1" "$work/v1.sqfs" -comp zstd -noappend -quiet >/dev/null
mksquashfs "$work/v2" "$work/v2.sqfs" -comp zstd -noappend -quiet >/dev/null

# --- the server -----------------------------------------------------------------
mkdir -p "$work/www" "$work/nginx/tmp"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  log_format bytes '\$status \$body_bytes_sent';
  access_log $work/nginx/access.log bytes;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
cp "$work/v2.ryx" "$work/v2.sqfs" "$work/www/"
(cd "$work/www" && zsyncmake -u "http://127.0.0.1:$port/v2.sqfs" -o v2.sqfs.zsync v2.sqfs >/dev/null)
/usr/sbin/nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done
url=http://127.0.0.1:$port
sent() { awk '{ total += $2 } END { print total + 0 }' "$work/nginx/access.log"; }

# --- the three ways, interleaved ----------------------------------------------
way_ryx() {
    cp "$work/v1.ryx" "$work/app.ryx"
    "$ryx" update "$work/app.ryx" --from="$url/v2.ryx" >/dev/null
    cmp -s "$work/app.ryx" "$work/v2.ryx" || bench_fail "ryx update did not give the new bundle"
}
way_full() { curl -sf -o "$work/full.ryx" "$url/v2.ryx"; }
way_zsync() {
    rm -f "$work/zsync.sqfs"
    (cd "$work" && zsync -q -i "$work/v1.sqfs" -o "$work/zsync.sqfs" "$url/v2.sqfs.zsync" >/dev/null 2>&1)
    cmp -s "$work/zsync.sqfs" "$work/v2.sqfs" || bench_fail "zsync did not give the new image"
}
declare -A times bytes
for ((round = 1; round <= runs; round++)); do
    for way in ryx full zsync; do
        before=$(sent)
        times[$way]+="$(elapsed_ms "way_$way") "
        bytes[$way]=$(($(sent) - before))
    done
done
med() { tr ' ' '\n' <<<"$1" | grep . | median; }
echo
echo "sizes: v2.ryx $(stat -c %s "$work/v2.ryx") B (image $(image_range "$work/v2.ryx" | cut -d' ' -f2) B)," \
     "v2.sqfs $(stat -c %s "$work/v2.sqfs") B"
printf '| way | downloaded | of the new file | time (median of %d) |\n|---|---|---|---|\n' "$runs"
for way in ryx full zsync; do
    case $way in
        ryx) name="\`ryx update\` (erofs lz4hc bundle)"; size=$(stat -c %s "$work/v2.ryx") ;;
        full) name="full download of the new bundle"; size=$(stat -c %s "$work/v2.ryx") ;;
        zsync) name="zsync of zstd squashfs images"; size=$(stat -c %s "$work/v2.sqfs") ;;
    esac
    printf '| %s | %s B | %.1f %% | %s ms |\n' "$name" "${bytes[$way]}" \
        "$(awk -v a="${bytes[$way]}" -v b="$size" 'BEGIN { print 100 * a / b }')" "$(med "${times[$way]}")"
done

# --- mkfs.erofs layouts ---------------------------------------------------------
# Bytes of the v2 image in 4 KiB blocks that v1's image does not hold anywhere:
# what a block-wise update fetches (the head aside).
echo
echo "| mkfs.erofs options | v2 image | blocks to fetch | bytes to fetch | share |"
echo "|---|---|---|---|---|"
for options in "-zlz4hc" "-zlz4hc -Eztailpacking" "-zlz4hc -Efragments" "-zlz4hc -Ededupe" \
               "-zlz4hc -C32768" "-zlz4hc -C65536" "-zzstd" "(none)"; do
    words=()
    [ "$options" = "(none)" ] || read -r -a words <<<"$options"
    for version in v1 v2; do
        rm -f "$work/$version.erofs"
        "$mkfs" "${words[@]}" -T "$SOURCE_DATE_EPOCH" -U $uuid "$work/$version.erofs" "$work/$version" >/dev/null 2>&1 ||
            bench_fail "mkfs.erofs $options failed"
    done
    python3 - "$work/v1.erofs" "$work/v2.erofs" "$options" <<'PY'
import hashlib, sys
def blocks(path):
    data = open(path, 'rb').read()
    return [hashlib.sha256(data[i:i + 4096].ljust(4096, b'\0')).digest() for i in range(0, len(data), 4096)], len(data)
old, _ = blocks(sys.argv[1])
new, size = blocks(sys.argv[2])
have = set(old)
fetch = sum(1 for b in new if b not in have)
print(f"| `{sys.argv[3]}` | {size} B | {fetch} of {len(new)} | {fetch * 4096} B | {100 * fetch / len(new):.1f} % |")
PY
done
