#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "signature/publisher_key.h"

namespace ryx {

/// What a bundle's signature says and whether the bundle matches it. Which key
/// to trust is the caller's business.
struct SignatureCheck {
    std::string id;
    std::string version;
    std::string channel;
    bool isSigned = false;
    std::uint64_t sequence = 0;           ///< signed bundles only
    PublicKey key{};                      ///< the signing key, signed bundles only
    std::optional<PublicKey> rotatedFrom; ///< the old key of a valid rotation record
    /// Signed bundles: empty when every checked byte matches the signature, else
    /// the first fault found, as one line.
    std::string mismatch;
    std::string statement;                ///< the signed statement's text, as stored
};

/// Checks a bundle: the signature of its statement, the statement against the
/// metadata and the bytes outside the image, the launcher's note, the whole
/// tree against the root the metadata names (or, without a tree, the whole image
/// against the metadata's digest), a rotation record's signature, and with
/// `full` every image block against the tree. Unsigned bundles are only read.
/// Throws SignatureError: NotABundle, BadSection, UnknownFormat, Io.
SignatureCheck checkBundleSignature(int fd, const std::string& name, bool full);

}  // namespace ryx
