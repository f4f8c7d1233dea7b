#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ryx::pack {

/// The verity record of the metadata: the tree's block size and the image's
/// fs-verity file digest text.
struct VerityRecord {
    std::uint32_t blockSize = 0;
    std::string digest;
};

/// What the packer adds to the metadata document besides the image digest.
struct MetaAdditions {
    /// Written as `uuid` when set; when not set a missing `uuid` gets a random one.
    std::optional<std::string> uuid;
    /// Written as `verity` with `sections.verity`; without it both are removed.
    std::optional<VerityRecord> verity;
    /// Written as `updateUrl` when set: where `ryx update` looks for the next
    /// version. The launcher's reading ignores the key, so runs and
    /// --print-meta are as without it.
    std::optional<std::string> updateUrl;
};

/// Completes the metadata document for a bundle: sets `digest` to the image's
/// digest text and `sections.bundle` to the bundle section's name, applies
/// `additions`, keeps every other key, and writes it with four-space indentation
/// and a final newline. The result is checked with the launcher's own binding.
/// Throws std::runtime_error naming `source` (where the text came from) and the
/// fault, with the binding's message when it fails.
std::string completeMetadata(const std::string& text, const std::string& source,
                             const std::string& imageDigestText, const MetaAdditions& additions = {});

/// The bundle's uuid: `requested` when not empty, else the document's `uuid`
/// when it is a string, else a fresh random one when the document has none.
/// Empty when the document's `uuid` is not a string (the binding refuses that).
/// Throws like completeMetadata on text that is not a JSON object.
std::string chooseUuid(const std::string& text, const std::string& source, const std::string& requested);

/// A UUID text for the image derived from the bundle's uuid: the uuid itself
/// when it is one, else a name-based one from its SHA-256.
std::string imageUuidFor(const std::string& bundleUuid);

/// A random (version 4) UUID in its usual text form.
std::string randomUuid();

}  // namespace ryx::pack
