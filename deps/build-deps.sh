#!/usr/bin/env bash
# Builds the static libfuse and erofs-utils that the launcher links and the
# tests use, from Debian's source packages, with our patches applied.
#
#   deps/build-deps.sh                 build unless cached; print the prefix
#   deps/build-deps.sh --print-prefix  print the prefix only, build nothing
#
# The result lives in ${XDG_CACHE_HOME:-$HOME/.cache}/ryx-deps/<key>, where
# <key> is a hash of this recipe, so every clone on the machine shares one
# build and a changed recipe gets a fresh one. The prefix holds
# lib/libfuse3.a, lib/liberofsfuse.a (exports erofsfuse_main and carries
# liberofs, erofs-utils' image library), include/erofs-utils (liberofs'
# headers with the config.h they were built with) and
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

DEPS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly DEPS_DIR
readonly CACHE_ROOT="${XDG_CACHE_HOME:-${HOME:?neither XDG_CACHE_HOME nor HOME is set}/.cache}/ryx-deps"
readonly JOBS="${RYX_DEPS_JOBS:-2}"
# Both libraries get a section per function and object: the launcher links
# with section garbage collection and keeps only what the driver calls (the
# image reader and the decompressors), not the image builder's compressors.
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

# Fetches both source packages through an apt configuration of our own, so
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
  step "apt-get source $FUSE_SOURCE $EROFS_SOURCE" \
    in_dir "$work/src" apt-get "${apt_options[@]}" source --download-only --only-source \
    "$FUSE_SOURCE=$FUSE_VERSION-$FUSE_DEBIAN_REVISION" \
    "$EROFS_SOURCE=$EROFS_VERSION-$EROFS_DEBIAN_REVISION"
  check_sha256 "$work/src/${FUSE_SOURCE}_$FUSE_VERSION.orig.tar.gz" "$FUSE_ORIG_SHA256"
  check_sha256 "$work/src/${EROFS_SOURCE}_$EROFS_VERSION.orig.tar.gz" "$EROFS_ORIG_SHA256"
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

build_erofs_utils() {
  local work=$1 prefix=$2 stage=$3
  unpack "$work" "$EROFS_SOURCE" "$EROFS_VERSION-$EROFS_DEBIAN_REVISION" erofs-utils
  # The staged fuse3.pc still names the final prefix, which does not exist
  # yet: give configure a copy that points into the stage.
  mkdir -p "$work/pkgconfig"
  sed "s|^prefix=.*|prefix=$stage$prefix|" "$stage$prefix/lib/pkgconfig/fuse3.pc" \
    >"$work/pkgconfig/fuse3.pc"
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
}

# Refuses a result that lacks a piece the project links or runs.
check_result() {
  local root=$1 file
  for file in lib/libfuse3.a lib/liberofsfuse.a bin/mkfs.erofs bin/fsck.erofs bin/dump.erofs \
    include/erofs-utils/config.h include/erofs-utils/erofs/internal.h; do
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
    build_erofs_utils "$WORK_DIR" "$prefix" "$stage"
    check_result "$stage$prefix"
    mv -T "$stage$prefix" "$prefix"
    log "built in $((SECONDS - started)) s"
  fi
  printf '%s\n' "$prefix"
}

main "$@"
