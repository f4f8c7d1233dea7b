/*
 * Decides whether a new bundle may replace an old one. checkUpdateTrust() first checks each bundle
 * against its own signature, the old one before the new, and only then compares the two
 * identities. A fault in the old bundle gives Refused and one in the new gives Damaged, which
 * makes the updater refetch a reused launcher.
 */
#include "update/update_trust.h"

#include "signature/bundle_check.h"
#include "signature/signature_error.h"

namespace ryx {
namespace {

UpdateTrust verdict(UpdateVerdict kind, std::string reason = {}) {
    return UpdateTrust{kind, std::move(reason), false};
}

/// The rule between two bundles that match their own signatures.
UpdateTrust compareIdentities(const SignatureCheck& old, const SignatureCheck& next, const MetaInfo& oldMeta,
                              const MetaInfo& newMeta) {
    if (next.id != old.id) return verdict(UpdateVerdict::Refused, "it is another application (" + next.id + ")");
    const bool sameImage = oldMeta.verity && newMeta.verity && oldMeta.verity->digest == newMeta.verity->digest &&
                           oldMeta.digest == newMeta.digest;
    // An unsigned old bundle has no key or sequence to compare, so equal digests alone tell Same
    // from Newer.
    if (!old.isSigned) return verdict(sameImage ? UpdateVerdict::Same : UpdateVerdict::Newer);
    if (!next.isSigned) return verdict(UpdateVerdict::Refused, "it is not signed");
    // A rotation reaches back one key: if K2 names K1 as its predecessor, it may follow K1, but K3
    // naming K2 may not.
    if (next.key != old.key && !(next.rotatedFrom && *next.rotatedFrom == old.key)) {
        return verdict(UpdateVerdict::Refused, "it is signed by another key (" + keyFingerprint(next.key) + ")");
    }
    if (next.sequence < old.sequence) {
        return verdict(UpdateVerdict::Refused, "its sequence " + std::to_string(next.sequence) +
                                                   " is lower than the bundle's " + std::to_string(old.sequence));
    }
    if (next.sequence == old.sequence) {
        // With both at sequence 7, an equal statement means the same version, and a different one
        // is refused because the order is undecidable.
        if (next.statement == old.statement) return verdict(UpdateVerdict::Same);
        return verdict(UpdateVerdict::Refused,
                       "it has the bundle's sequence " + std::to_string(old.sequence) + " but other contents");
    }
    return verdict(UpdateVerdict::Newer);
}

}  // namespace

UpdateTrust checkUpdateTrust(const ElfSectionReader& oldBundle, const MetaInfo& oldMeta,
                             const ElfSectionReader& newBundle, const MetaInfo& newMeta) {
    SignatureCheck old;
    try {
        old = checkBundleSignature(oldBundle.descriptor(), oldBundle.path(), false);
    } catch (const SignatureError& error) {
        return verdict(UpdateVerdict::Refused, std::string("the bundle's own signature cannot be read: ") + error.what());
    }
    if (old.isSigned && !old.mismatch.empty()) {
        return verdict(UpdateVerdict::Refused, "the bundle does not match its own signature: " + old.mismatch);
    }
    SignatureCheck next;
    try {
        next = checkBundleSignature(newBundle.descriptor(), newBundle.path(), false);
    } catch (const SignatureError& error) {
        return verdict(UpdateVerdict::Damaged, error.what());
    }
    if (next.isSigned && !next.mismatch.empty()) return verdict(UpdateVerdict::Damaged, next.mismatch);
    UpdateTrust trust = compareIdentities(old, next, oldMeta, newMeta);
    // Set afterwards because verdict() leaves it false; a mismatch has already returned, so signed
    // here also means matching.
    trust.newSigned = next.isSigned;
    return trust;
}

}  // namespace ryx
