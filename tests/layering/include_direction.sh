#!/bin/bash
# The modules of src/ depend one way: a file includes headers of its own module
# and of modules below it, never of one above it or beside it, so no include
# runs in a circle. Prints every include that breaks this and fails.
#   tests/layering/include_direction.sh [SRC_DIR]
set -euo pipefail

src=${1:-$(dirname "$0")/../../src}

# Top to bottom; modules on one line sit side by side and include none of each
# other. Every folder of src/ must be named here.
readonly layers=(
  "launcher update"
  "run"
  "mount extract"
  "start"
  "place"
  "bundle signature"
  "verity image"
  "integrity"
  "meta"
  "system"
  "console"
)

declare -A level
for index in "${!layers[@]}"; do
  for module in ${layers[index]}; do level[$module]=$index; done
done

status=0
for dir in "$src"/*/; do
  module=$(basename "$dir")
  if [[ -z ${level[$module]+set} ]]; then
    echo "src/$module: a module without a layer in $0"
    status=1
    continue
  fi
  # Lines such as: src/run/run_routes.cpp:13:#include "mount/mount_bundle.h"
  while IFS= read -r line; do
    file=${line%%:*}
    included=${line#*#include \"}
    included=${included%\"*}
    target=${included%%/*}
    [[ $target == "$module" || -z ${level[$target]+set} ]] && continue
    if (( level[$target] <= level[$module] )); then
      echo "${file#"$src"/}: $module includes $included of the module $target, which is not below it"
      status=1
    fi
  done < <(grep -rnE '^#include "[a-z_]+/' "$dir" || true)
done
exit $status
