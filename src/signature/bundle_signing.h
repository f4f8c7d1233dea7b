#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "signature/publisher_key.h"

namespace ryx {

struct SigningRequest {
    const PrivateKey* key = nullptr;
    std::uint64_t sequence = 0;
    /// The old key, to add a rotation record that hands the application over to
    /// `key`. Without it a record already in the bundle is kept when it hands
    /// over to `key`, and dropped otherwise.
    const PrivateKey* rotateFrom = nullptr;
};

/// What was signed.
struct SigningSummary {
    std::string id;
    std::string version;
    std::uint64_t sequence = 0;
    std::string fingerprint;
    bool rotation = false;
};

/// Signs the bundle open for reading and writing at `fd`, in place: the
/// section-name table, the signature section and the section table are written
/// anew after the last other section (the image, tree and metadata keep their
/// offsets) and the file is cut after them. An earlier signature is replaced.
/// Throws SignatureError naming `name`.
SigningSummary signBundleInPlace(int fd, const std::string& name, const SigningRequest& request);

/// The default sequence: SOURCE_DATE_EPOCH when it is set (a decimal number,
/// else SignatureError Refused), else the current time in seconds.
std::uint64_t defaultSequence();

}  // namespace ryx
