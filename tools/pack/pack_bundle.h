#pragma once

#include "pack_options.h"

namespace ryx::pack {

/// Makes the bundle that `options` describe. The output appears, with mode 0755,
/// only when everything succeeded; nothing is left behind otherwise. Throws
/// std::runtime_error with a one-line description of the failure.
void packBundle(const PackOptions& options);

}  // namespace ryx::pack
