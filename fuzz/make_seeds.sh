#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets in OUT_DIR:
#   OUT_DIR/elf   bundles packed by the project's packer from the small seed
#                 launcher (several metadata documents, compressed and not,
#                 page-aligned and not), and the unpackaged seed launcher;
#   OUT_DIR/meta  the committed metadata documents of fuzz/corpus/meta, the
#                 example's, and the meta sections of the packed bundles;
#   OUT_DIR/verity inputs of the Merkle tree target: a header (block size,
#                 tree size change, damage, read ranges) and image bytes.
#   OUT_DIR/image EROFS images of a small tree in the layouts mkfs.erofs makes
#                 (when RYX_MKFS_EROFS names mkfs.erofs), and the images of
#                 tests/image/data that once broke liberofs.
# Usage: fuzz/make_seeds.sh OUT_DIR FUZZ_BUILD_DIR [PACKER]
# PACKER defaults to build/ryx-pack; without one only the unpackaged launcher
# seeds the ELF targets.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${1:?usage: make_seeds.sh OUT_DIR FUZZ_BUILD_DIR [PACKER]}
build=${2:?usage: make_seeds.sh OUT_DIR FUZZ_BUILD_DIR [PACKER]}
pack=${3:-$root/build/ryx-pack}
launcher=$build/seed-launcher

log() { printf 'make_seeds: %s\n' "$*" >&2; }

[[ -x $launcher ]] || { log "$launcher is missing; build $build first"; exit 1; }
mkdir -p "$out/elf" "$out/meta" "$out/verity" "$out/image"
cp "$root"/tests/image/data/*.erofs "$out/image/"
# Header of the verity target: block size 2^(9 + n), tree size kept, damage
# entries (4-byte position, mask), four ranges (4-byte offset, 2-byte length).
verity_seed() {
    local file=$1 header=$2 image_bytes=$3
    { printf "$header"; head -c "$image_bytes" /dev/zero | tr '\0' 'v'; } >"$out/verity/$file"
}
ranges='\x00\x00\x00\x00\x00\x10\x00\x10\x00\x00\x20\x00\xff\x0f\x00\x00\x10\x00\x00\x00\xff\xff\x00\x00'
verity_seed one-level-4k "\x03\x00\x00$ranges\x00" 9000
verity_seed damaged-1k "\x01\x00\x01\x00\x50\x00\x00\x04$ranges\x00" 40000
verity_seed single-block-64k "\x07\x00\x00$ranges\x00" 3000

# Images: plain and compressed files (one inline, one over several blocks, one
# over several clusters of the packer's default layout), a
# hard link, absolute and relative links, nested and empty directories.
if [[ -x ${RYX_MKFS_EROFS:-} ]]; then
    tree=$out/image-seed-tree
    mkdir -p "$tree/a/b/c" "$tree/empty"
    printf 'small\n' >"$tree/small.txt"
    for i in $(seq 1 700); do printf 'line %d of a file that compresses\n' "$i"; done >"$tree/a/big.txt"
    head -c 9000 /dev/urandom >"$tree/a/b/random.bin"
    # Longer than the packer's default cluster: more than one cluster of it.
    for i in $(seq 1 9000); do printf 'row %d of a file over several clusters\n' "$i"; done >"$tree/a/large.txt"
    ln "$tree/small.txt" "$tree/a/b/c/hard-link"
    ln -s /etc/hostname "$tree/absolute"
    ln -s ../small.txt "$tree/a/relative"
    chmod 555 "$tree/a/b/c"
    # The packer's default layout first.
    for layout in "-zlz4hc -C65536" "" "-zlz4" "-zlz4hc -Eztailpacking" "-zlzma" "-zzstd" \
        "-zlz4hc -Efragments" "--chunksize=4096" "-zlz4hc -C16384" "-zzstd,level=9 -C262144" \
        "-zzstd,level=9 -C1048576"; do
        name=$(printf '%s' "${layout:-plain}" | tr -c 'a-z0-9' '-')
        # shellcheck disable=SC2086
        "$RYX_MKFS_EROFS" --quiet $layout "$out/image/$name.erofs" "$tree" >/dev/null
    done
    chmod 755 "$tree/a/b/c"
    rm -rf "$tree"
    log "made $(find "$out/image" -type f | wc -l) seed images"
else
    log "RYX_MKFS_EROFS is not set: no seed images"
fi
cp "$launcher" "$out/elf/unpackaged-launcher"
cp "$here"/corpus/meta/*.json "$out/meta/"
cp "$root/examples/hello/meta.json" "$out/meta/example-hello.json"

if [[ ! -x $pack ]]; then
    log "no packer at $pack: the ELF targets start from the unpackaged launcher only"
    exit 0
fi

# A small image tree: the loader at the root and one application directory.
image=$out/image-tree
mkdir -p "$image/layers/org.example.seed/binary/bin"
printf '#!/bin/sh\nexit 0\n' >"$image/loader"
chmod 755 "$image/loader"
printf 'seed\n' >"$image/layers/org.example.seed/binary/bin/app"

packed=0
for meta in "$root/examples/hello/meta.json" "$here"/corpus/meta/*.json; do
    name=$(basename "$meta" .json)
    [[ $meta == "$root/examples/hello/meta.json" ]] && name=example-hello
    for layout in "lz4hc" "zstd,level=9" "none --no-align"; do
        read -r compress align <<<"$layout"
        bundle=$out/elf/$name-$compress${align:+-unaligned}.ryx
        "$pack" --launcher="$launcher" --meta="$meta" --dir="$image" \
            --compress="$compress" ${align:+"$align"} -o "$bundle" >/dev/null
        objcopy --dump-section tarnwick.meta="$out/meta/$name-$compress-packed.json" \
            "$bundle" "$out/objcopy-discard" 2>/dev/null
        packed=$((packed + 1))
    done
done
rm -rf "$image" "$out/objcopy-discard"
log "packed $packed seed bundles"
