#pragma once

#include <string>

#include "signature/bundle_check.h"
#include "signature/publisher_key.h"
#include "trust_store.h"

namespace ryx::cli {

/// What `ryx verify` concludes about a checked bundle: the exit status
/// (exit_status.h), the verdict text after "verdict: ", and, for a refusal that
/// needs it, a line for standard error.
struct TrustVerdict {
    int status = 0;
    std::string text;
    std::string detail;
    bool pinsChanged = false;  ///< the store's pins were changed and must be saved
};

/// Trusted when the bundle is intact and signed by `given` or by a key that
/// `given` rotated to.
TrustVerdict judgeWithKey(const SignatureCheck& check, const PublicKey& given);

/// Trust on first use: judges against the pin of the bundle's id in `store` and
/// changes the pins in memory when the bundle is trusted (a new pin, a higher
/// sequence, a moved pin). Nothing is changed for a refused bundle.
TrustVerdict judgeWithPins(const SignatureCheck& check, TrustStore& store);

}  // namespace ryx::cli
