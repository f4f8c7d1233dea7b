#pragma once

#include <string>

namespace ryx::pack {

/// Completes the metadata document for a bundle: sets `digest` to the image's
/// digest text and `sections.bundle` to the bundle section's name, adds a fresh
/// random `uuid` when the document has none, keeps every other key, and writes it
/// with four-space indentation and a final newline. The result is checked with
/// the launcher's own binding. Throws std::runtime_error naming `source` (where
/// the text came from) and the fault, with the binding's message when it fails.
std::string completeMetadata(const std::string& text, const std::string& source,
                             const std::string& imageDigestText);

/// A random (version 4) UUID in its usual text form.
std::string randomUuid();

}  // namespace ryx::pack
