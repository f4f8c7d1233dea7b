#!/usr/bin/env bash
# Installs every Debian package that building, testing and packaging the
# project needs, whether or not the machine has it already.
#
#   deps/install-packages.sh          install (as root)
#   deps/install-packages.sh --list   print the package list, one a line
set -euo pipefail

# The one list of the project's Debian packages.
readonly PACKAGES=(
  build-essential g++ cmake make meson ninja-build
  autoconf automake libtool pkg-config dpkg-dev
  ca-certificates
  liblz4-dev libzstd-dev liblzma-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libfsverity-dev fsverity
  python3 fuse3 util-linux binutils xz-utils
  # The man page (help2man) and the Debian package (file: CPack's search for
  # the programs whose libraries become Depends).
  help2man file
  # Updates: HTTP range requests through libcurl, and the HTTP server the update
  # tests start on 127.0.0.1 with a configuration of their own.
  libcurl4-openssl-dev nginx-light
  # Debian's default clang and the compiler runtime of that same version (both
  # from llvm-defaults): libFuzzer and the sanitizer runtimes the fuzzers link.
  clang libclang-rt-dev
)

# `apt-get update` is skipped when it ran less than an hour ago (and after
# the last change of the machine's apt sources).
readonly UPDATE_STAMP=/var/lib/ryx-deps/apt-update.stamp
readonly UPDATE_MAX_AGE_MINUTES=60

log() { printf 'install-packages: %s\n' "$*" >&2; }

update_is_recent() {
  [[ -f $UPDATE_STAMP ]] || return 1
  [[ -n $(find "$UPDATE_STAMP" -mmin "-$UPDATE_MAX_AGE_MINUTES") ]] || return 1
  local source
  for source in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
    [[ -e $source && $source -nt $UPDATE_STAMP ]] && return 1
  done
  return 0
}

update_package_lists() {
  log "apt-get update"
  apt-get update >&2
  mkdir -p "$(dirname "$UPDATE_STAMP")"
  touch "$UPDATE_STAMP"
}

install_packages() {
  apt-get install -y --no-install-recommends "${PACKAGES[@]}" >&2
}

# The clang on PATH must find its own fuzzer and sanitizer runtimes; a clang
# installed by other means than the list above shows here, not at the first
# fuzz build.
check_fuzzer_runtime() {
  local dir status=0
  dir=$(mktemp -d)
  printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$dir/probe.cpp"
  if ! clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" 2>"$dir/errors"; then
    cat "$dir/errors" >&2
    log "clang $(clang -dumpversion) cannot link a fuzzer: its compiler runtime is missing"
    status=1
  fi
  rm -rf "$dir"
  return "$status"
}

main() {
  case "${1-}" in
    --list) printf '%s\n' "${PACKAGES[@]}"; return 0 ;;
    "") ;;
    *) log "usage: install-packages.sh [--list]"; return 2 ;;
  esac
  if [[ $(id -u) != 0 ]]; then
    log "must run as root"
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive

  local updated=0
  if update_is_recent; then
    log "package lists updated less than ${UPDATE_MAX_AGE_MINUTES} minutes ago"
  else
    update_package_lists
    updated=1
  fi
  log "apt-get install ${PACKAGES[*]}"
  if ! install_packages; then
    # Lists that are recent by the stamp can still name files the mirror
    # has dropped since; fetch fresh ones once before giving up.
    ((updated)) && return 1
    update_package_lists
    install_packages
  fi
  check_fuzzer_runtime
}

main "$@"
