#pragma once

#include "verity/block_verifier.h"

namespace ryx {

/// Makes `verifier` serve every read of the image by the erofs library in this
/// process and in the children forked after this call. The verifier must live
/// until the process ends. False when the library is not linked in.
bool installImageReadHook(BlockVerifier& verifier);

}  // namespace ryx
