#!/usr/bin/env bash
# Builds the static libfuse, erofs-utils, libzstd and liblz4 that the launcher
# links and the tests use, from Debian's source packages, with our patches
# applied.
#
#   deps/build-deps.sh                 build unless cached; print the prefix
#   deps/build-deps.sh --print-prefix  print the prefix only, build nothing
#
# The result lives in ${XDG_CACHE_HOME:-$HOME/.cache}/ryx-deps/<key>, where
# <key> is a hash of this recipe, so every clone on the machine shares one
# build and a changed recipe gets a fresh one. The prefix holds
# lib/libfuse3.a, lib/liberofsfuse.a (exports erofsfuse_main and carries
# liberofs, erofs-utils' image library), lib/libzstd.a and lib/liblz4.a (with
# their headers in include/; erofs-utils is built against them too),
# include/erofs-utils (liberofs'
# headers with the config.h they were built with), share/erofs-utils/lib
# (liberofs' sources and the list of those built, for the fuzz build) and
# bin/{mkfs,fsck,dump}.erofs. Only the prefix path goes to standard output,
# as the last line; progress goes to standard error and the tools' output
# to a log file beside the prefix.
#
# Environment: RYX_DEPS_JOBS (parallel jobs, default 2), RYX_DEPS_MIRROR
# (Debian mirror URI; default: the one in the machine's apt sources).
set -euo pipefail

readonly DEBIAN_SUITE=trixie
readonly FUSE_SOURCE=fuse3 FUSE_VERSION=3.17.2 FUSE_DEBIAN_REVISION=3
readonly FUSE_ORIG_SHA256=3d932431ad94e86179e5265cddde1d67aa3bb2fb09a5bd35c641f86f2b5ed06f
readonly EROFS_SOURCE=erofs-utils EROFS_VERSION=1.8.6 EROFS_DEBIAN_REVISION=1
readonly EROFS_ORIG_SHA256=5b221dc3fd6d151425b30534ede46fb7a90dc233a8659cba0372796b0a066547
readonly ZSTD_SOURCE=libzstd ZSTD_VERSION=1.5.7+dfsg ZSTD_DEBIAN_REVISION=1
readonly ZSTD_ORIG_SHA256=0c092ef267edce57ba7f3f2645c861f72eaf5e76273c6c3632869423464b90a5
readonly LZ4_SOURCE=lz4 LZ4_VERSION=1.10.0 LZ4_DEBIAN_REVISION=4
readonly LZ4_ORIG_SHA256=537512904744b35e232912055ccf8ec66d768639ff3abe5788d90d792ec5f48b

DEPS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly DEPS_DIR
readonly CACHE_ROOT="${XDG_CACHE_HOME:-${HOME:?neither XDG_CACHE_HOME nor HOME is set}/.cache}/ryx-deps"
readonly JOBS="${RYX_DEPS_JOBS:-2}"
# Every library gets a section per function and object: the launcher links
# with section garbage collection and keeps only what the driver calls (the
# image reader and the decompressors), not the image builder's compressors.
# Debian's own static liblz4 and libzstd have no such sections, so their
# compressors stayed in every launcher; that is why both are built here.
readonly SECTION_CFLAGS="-g -O2 -ffunction-sections -fdata-sections"

log() { printf 'build-deps: %s\n' "$*" >&2; }
fail() { log "$*"; exit 1; }

# Hash of everything that decides what gets built: this script, our patches
# and the package list the build environment comes from.
recipe_key() {
  {
    local file
    for file in "$DEPS_DIR/build-deps.sh" "$DEPS_DIR"/patches/*.patch; do
      printf '%s\n' "${file#"$DEPS_DIR"/}"
      sha256sum <"$file"
    done
    printf 'packages\n'
    bash "$DEPS_DIR/install-packages.sh" --list
  } | sha256sum | cut -c1-16
}

# Runs a build step with its output in the log; on failure shows the end of
# the log and stops.
step() {
  local what=$1
  shift
  log "$what"
  printf '\n=== %s: %s\n' "$what" "$*" >>"$LOG_FILE"
  if ! "$@" >>"$LOG_FILE" 2>&1; then
    tail -n 40 "$LOG_FILE" >&2
    fail "$what failed (full log: $LOG_FILE)"
  fi
}

# Runs a command in another directory.
in_dir() {
  local dir=$1
  shift
  (cd "$dir" && exec "$@")
}

# Prints the Debian archive URI of the machine's own apt sources: the first
# enabled `deb` or `deb-src` entry for a main suite (not -security/-updates).
machine_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        uris = ""; suites = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) uris = substr($i, 6)
          else if ($i ~ /^Suites:/) suites = substr($i, 8)
          else if ($i ~ /^Enabled:/) enabled = substr($i, 9)
        }
        gsub(/^[ \t]+|[ \t]+$/, "", uris)
        gsub(/^[ \t]+|[ \t]+$/, "", suites)
        gsub(/^[ \t]+|[ \t]+$/, "", enabled)
        if (enabled == "no" || uris == "") next
        split(uris, uri, /[ \t]+/)
        n = split(suites, suite, /[ \t]+/)
        for (j = 1; j <= n; j++)
          if (suite[j] !~ /-/) { print uri[1]; exit }
      }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    # deb [options] URI suite components...
    sed -E -n 's/^[ \t]*deb(-src)?[ \t]+(\[[^]]*\][ \t]+)?([^ \t]+)[ \t]+([^ \t-]+)([ \t].*)?$/\3/p' "$file"
  done
}

pick_mirror() {
  if [[ -n ${RYX_DEPS_MIRROR-} ]]; then
    printf '%s\n' "$RYX_DEPS_MIRROR"
    return
  fi
  local mirror
  mirror=$(machine_mirror | grep -E -m1 '^(https?|ftp|file):' || true)
  [[ -n $mirror ]] || fail "no Debian mirror in /etc/apt/sources.list{,.d}; set RYX_DEPS_MIRROR"
  printf '%s\n' "$mirror"
}

check_sha256() {
  local file=$1 expected=$2 actual
  [[ -f $file ]] || fail "apt-get source did not fetch $(basename "$file")"
  actual=$(sha256sum <"$file" | cut -d' ' -f1)
  [[ $actual == "$expected" ]] ||
    fail "sha256 of $(basename "$file"): expected $expected, got $actual"
}

# Fetches the source packages through an apt configuration of our own, so
# the machine's sources, lists and cache stay untouched.
fetch_sources() {
  local work=$1 apt_dir=$1/apt mirror
  mirror=$(pick_mirror)
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/src"
  printf 'deb-src %s %s main\n' "$mirror" "$DEBIAN_SUITE" >"$apt_dir/sources.list"
  local apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
  )
  step "apt-get update ($DEBIAN_SUITE sources)" apt-get "${apt_options[@]}" update
  step "apt-get source $FUSE_SOURCE $EROFS_SOURCE $ZSTD_SOURCE $LZ4_SOURCE" \
    in_dir "$work/src" apt-get "${apt_options[@]}" source --download-only --only-source \
    "$FUSE_SOURCE=$FUSE_VERSION-$FUSE_DEBIAN_REVISION" \
    "$EROFS_SOURCE=$EROFS_VERSION-$EROFS_DEBIAN_REVISION" \
    "$ZSTD_SOURCE=$ZSTD_VERSION-$ZSTD_DEBIAN_REVISION" \
    "$LZ4_SOURCE=$LZ4_VERSION-$LZ4_DEBIAN_REVISION"
  check_sha256 "$work/src/${FUSE_SOURCE}_$FUSE_VERSION.orig.tar.gz" "$FUSE_ORIG_SHA256"
  check_sha256 "$work/src/${EROFS_SOURCE}_$EROFS_VERSION.orig.tar.gz" "$EROFS_ORIG_SHA256"
  check_sha256 "$work/src/${ZSTD_SOURCE}_$ZSTD_VERSION.orig.tar.xz" "$ZSTD_ORIG_SHA256"
  check_sha256 "$work/src/${LZ4_SOURCE}_$LZ4_VERSION.orig.tar.gz" "$LZ4_ORIG_SHA256"
}

# Unpacks a source package (Debian's patches applied) and applies ours.
unpack() {
  local work=$1 source=$2 version=$3 patch_prefix=$4 dir=$1/$2
  step "unpack $source $version" \
    dpkg-source -x "$work/src/${source}_$version.dsc" "$dir"
  local patch
  for patch in "$DEPS_DIR/patches/$patch_prefix"-*.patch; do
    [[ -f $patch ]] || continue
    step "apply $(basename "$patch")" patch -d "$dir" -p1 --forward --batch -i "$patch"
  done
}

build_libfuse() {
  local work=$1 prefix=$2 stage=$3
  unpack "$work" "$FUSE_SOURCE" "$FUSE_VERSION-$FUSE_DEBIAN_REVISION" libfuse
  step "configure libfuse" meson setup "$work/build-fuse" "$work/$FUSE_SOURCE" \
    --prefix="$prefix" --libdir=lib --default-library=static --buildtype=debugoptimized \
    "-Dc_args=['-ffunction-sections','-fdata-sections']" \
    -Dutils=false -Dexamples=false -Dtests=false
  step "build libfuse" ninja -C "$work/build-fuse" -j "$JOBS"
  step "install libfuse" env DESTDIR="$stage" meson install -C "$work/build-fuse"
}

# A pkg-config file of the stage: the staged one still names the final prefix,
# which does not exist yet, in its prefix or in absolute paths below it.
stage_pkgconfig() {
  local work=$1 stage=$2 prefix=$3 name=$4
  mkdir -p "$work/pkgconfig"
  sed "s|$prefix|$stage$prefix|g" "$stage$prefix/lib/pkgconfig/$name.pc" \
    >"$work/pkgconfig/$name.pc"
}

# libzstd without the decoders of the legacy (pre-1.0) frame formats, which
# neither mkfs.erofs nor any EROFS image uses: they were some 90 KB of every
# launcher. Static only, single-threaded, as Debian's libzstd.a.
build_zstd() {
  local work=$1 prefix=$2 stage=$3
  unpack "$work" "$ZSTD_SOURCE" "$ZSTD_VERSION-$ZSTD_DEBIAN_REVISION" libzstd
  local make_options=(-C "$work/$ZSTD_SOURCE/lib" ZSTD_LEGACY_SUPPORT=0
    CFLAGS="$SECTION_CFLAGS" PREFIX="$prefix" LIBDIR="$prefix/lib")
  step "build libzstd" make -j "$JOBS" "${make_options[@]}" libzstd.a libzstd.pc
  step "install libzstd" make "${make_options[@]}" DESTDIR="$stage" \
    install-static install-includes install-pc
  stage_pkgconfig "$work" "$stage" "$prefix" libzstd
}

build_lz4() {
  local work=$1 prefix=$2 stage=$3
  unpack "$work" "$LZ4_SOURCE" "$LZ4_VERSION-$LZ4_DEBIAN_REVISION" lz4
  local make_options=(-C "$work/$LZ4_SOURCE/lib" BUILD_SHARED=no
    CFLAGS="$SECTION_CFLAGS" PREFIX="$prefix" LIBDIR="$prefix/lib")
  step "build liblz4" make -j "$JOBS" "${make_options[@]}" lib liblz4.pc
  step "install liblz4" make "${make_options[@]}" DESTDIR="$stage" install
  stage_pkgconfig "$work" "$stage" "$prefix" liblz4
  # Debian's lz4 takes xxhash from the system, for its frame format only; the
  # block functions that erofs-utils and the launcher call need none of it.
  sed -i 's/ -lxxhash//' "$work/pkgconfig/liblz4.pc"
}

build_erofs_utils() {
  local work=$1 prefix=$2 stage=$3
  unpack "$work" "$EROFS_SOURCE" "$EROFS_VERSION-$EROFS_DEBIAN_REVISION" erofs-utils
  # configure finds libfuse, libzstd and liblz4 of the stage (static only).
  stage_pkgconfig "$work" "$stage" "$prefix" fuse3
  local dir=$work/$EROFS_SOURCE
  step "autogen erofs-utils" in_dir "$dir" ./autogen.sh
  step "configure erofs-utils" in_dir "$dir" ./configure \
    --enable-fuse --enable-static-fuse --disable-shared --enable-static \
    --with-libzstd --enable-lz4 --enable-lzma --without-selinux --without-uuid \
    --without-libdeflate --without-zlib --without-xxhash --prefix="$prefix" \
    CFLAGS="$SECTION_CFLAGS" PKG_CONFIG_PATH="$work/pkgconfig"
  step "build erofs-utils" make -C "$dir" -j "$JOBS"
  step "install erofs-utils" make -C "$dir" install DESTDIR="$stage"
  if [[ ! -f $stage$prefix/lib/liberofsfuse.a ]]; then
    install -m 644 "$dir/fuse/.libs/liberofsfuse.a" "$stage$prefix/lib/liberofsfuse.a"
  fi
  # erofs-utils installs no headers. The image reader includes liberofs'
  # own, which need the configure result the library was compiled with.
  local headers=$stage$prefix/include/erofs-utils
  mkdir -p "$headers"
  cp -R "$dir/include/." "$headers/"
  install -m 644 "$dir/config.h" "$headers/config.h"
  # The fuzz build compiles liberofs once more, with the fuzzer's coverage
  # hooks and the sanitizers: the library's sources as patched here, and the
  # list of those this configuration built into it.
  local sources=$stage$prefix/share/erofs-utils/lib
  mkdir -p "$sources"
  cp "$dir"/lib/*.c "$dir"/lib/*.h "$sources/"
  ar t "$stage$prefix/lib/liberofsfuse.a" |
    sed -n 's/^liberofs_la-\(.*\)\.o$/\1.c/p' >"$sources/liberofs.sources"
}

# Refuses a result that lacks a piece the project links or runs.
check_result() {
  local root=$1 file
  for file in lib/libfuse3.a lib/liberofsfuse.a lib/libzstd.a lib/liblz4.a include/zstd.h \
    include/lz4.h bin/mkfs.erofs bin/fsck.erofs bin/dump.erofs \
    include/erofs-utils/config.h include/erofs-utils/erofs/internal.h \
    share/erofs-utils/lib/liberofs.sources; do
    [[ -s $root/$file ]] || fail "missing $file in the build result"
  done
  local symbols
  symbols=$(nm -g --defined-only "$root/lib/liberofsfuse.a" 2>/dev/null)
  grep -qw erofsfuse_main <<<"$symbols" ||
    fail "lib/liberofsfuse.a does not define erofsfuse_main"
  grep -qw erofs_iterate_dir <<<"$symbols" ||
    fail "lib/liberofsfuse.a does not carry liberofs"
  grep -qF 'Error: $%s not set' "$root/lib/libfuse3.a" ||
    fail "lib/libfuse3.a lacks the FUSERMOUNT_PROG patch"
  if nm "$root/lib/libzstd.a" 2>/dev/null | grep -q ' T ZSTDv0'; then
    fail "lib/libzstd.a carries the legacy decoders"
  fi
  # mkfs.erofs must not depend on the system's libzstd or liblz4 at run time.
  if ldd "$root/bin/mkfs.erofs" 2>/dev/null | grep -Eq 'libzstd|liblz4'; then
    fail "bin/mkfs.erofs links a shared libzstd or liblz4"
  fi
}

main() {
  local print_only=0
  case "${1-}" in
    --print-prefix) print_only=1 ;;
    "") ;;
    *) log "usage: build-deps.sh [--print-prefix]"; exit 2 ;;
  esac

  local prefix
  prefix="$CACHE_ROOT/$(recipe_key)"
  if ((print_only)) || [[ -d $prefix ]]; then
    printf '%s\n' "$prefix"
    return
  fi

  # One build at a time; whoever waited finds the finished prefix.
  mkdir -p "$CACHE_ROOT"
  exec 9>"$CACHE_ROOT/.lock"
  if ! flock -n 9; then
    log "waiting for the build lock $CACHE_ROOT/.lock"
    flock 9
  fi
  if [[ ! -d $prefix ]]; then
    # Everything is built under a temporary directory beside the prefix and
    # renamed into place at the end, so an interrupted build never looks
    # complete. Under the lock, any other build directory is the leftover of
    # a killed run.
    rm -rf "$CACHE_ROOT"/build.*
    WORK_DIR=$(mktemp -d "$CACHE_ROOT/build.XXXXXX")
    trap 'rm -rf "$WORK_DIR"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    LOG_FILE="$prefix.log"
    : >"$LOG_FILE"
    local started=$SECONDS stage=$WORK_DIR/stage
    log "building into $prefix (log: $LOG_FILE)"
    fetch_sources "$WORK_DIR"
    build_libfuse "$WORK_DIR" "$prefix" "$stage"
    build_zstd "$WORK_DIR" "$prefix" "$stage"
    build_lz4 "$WORK_DIR" "$prefix" "$stage"
    build_erofs_utils "$WORK_DIR" "$prefix" "$stage"
    check_result "$stage$prefix"
    mv -T "$stage$prefix" "$prefix"
    log "built in $((SECONDS - started)) s"
  fi
  printf '%s\n' "$prefix"
}

main "$@"
