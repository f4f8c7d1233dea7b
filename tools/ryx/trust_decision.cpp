/*
 * Judges a finished signature check, against a given key or against the pins, and returns the
 * verdict without printing or saving. judgeWithPins alters the pins in memory and reports that
 * through `pinsChanged`, leaving the save to its caller.
 */
#include "trust_decision.h"

#include <utility>

#include "exit_status.h"

namespace ryx::cli {
namespace {

TrustVerdict verdictOf(int status, std::string text, std::string detail = {}, bool pinsChanged = false) {
    return {status, std::move(text), std::move(detail), pinsChanged};
}

TrustVerdict mismatch(const SignatureCheck& check) {
    return verdictOf(kMismatch, "refused (the bundle does not match its signature)", check.mismatch);
}

}  // namespace

TrustVerdict judgeWithKey(const SignatureCheck& check, const PublicKey& given) {
    // The order matters: an unsigned bundle has no key to compare, and a mismatch must win over a
    // key that happens to match.
    if (!check.isSigned) return verdictOf(kUnsigned, "not trusted (unsigned)");
    if (!check.mismatch.empty()) return mismatch(check);
    if (check.key == given) return verdictOf(kTrusted, "trusted (signed by the given key)");
    if (check.rotatedFrom && *check.rotatedFrom == given)
        return verdictOf(kTrusted, "trusted (signed by a key that the given key rotated to)");
    return verdictOf(kOtherKey, "refused (signed by another key than the given one)");
}

TrustVerdict judgeWithPins(const SignatureCheck& check, TrustStore& store) {
    TrustPin* pin = store.find(check.id);
    if (!check.isSigned) {
        if (pin != nullptr) return verdictOf(kUnsignedPinned, "refused (unsigned, but " + check.id + " is pinned to a key)");
        return verdictOf(kUnsigned, "not trusted (unsigned)");
    }
    // Comes before the pins are touched, so a bundle that does not match its signature cannot pin
    // its key.
    if (!check.mismatch.empty()) return mismatch(check);
    const std::string fingerprint = keyFingerprint(check.key);
    if (pin == nullptr) {
        store.pins().push_back({check.id, fingerprint, check.sequence, utcNow()});
        return verdictOf(kTrusted, "trusted (first use: key pinned for " + check.id + ")", {}, true);
    }
    const bool rotated = pin->fingerprint != fingerprint;
    if (rotated && (!check.rotatedFrom || keyFingerprint(*check.rotatedFrom) != pin->fingerprint))
        return verdictOf(kOtherKey, "refused (signed by another key than the one pinned for " + check.id + ")");
    // The refusals return before the assignments below and leave the pin as it was; a rotated key
    // must meet the sequence rule too.
    if (check.sequence < pin->highestSequence) {
        return verdictOf(kRollback,
                "refused (rollback: sequence " + std::to_string(check.sequence) + " is lower than " +
                    std::to_string(pin->highestSequence) + ")",
                "sequence " + std::to_string(check.sequence) + " is lower than " +
                    std::to_string(pin->highestSequence) + ", the highest seen for " + check.id);
    }
    // Worked out before the assignments, which overwrite what it compares. The sequence is now at
    // least the highest seen, so the pin is never lowered: with the same key, 5 after 5 gives
    // false and 7 after 5 gives true.
    const bool changed = rotated || check.sequence > pin->highestSequence;
    pin->fingerprint = fingerprint;
    pin->highestSequence = check.sequence;
    if (rotated) return verdictOf(kTrusted, "trusted (key rotated from the pinned one: pin moved)", {}, true);
    return verdictOf(kTrusted, "trusted (pinned key)", {}, changed);
}

}  // namespace ryx::cli
