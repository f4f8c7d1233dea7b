#pragma once

#include <cstdint>
#include <string>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"

namespace ryx {

/// What the old bundle's trust says of the new one.
enum class UpdateVerdict {
    Newer,     ///< the same publisher (or its rotation), a higher sequence
    Same,      ///< the very version the old bundle is
    Refused,   ///< anything else; the reason is given
};

struct UpdateTrust {
    UpdateVerdict verdict = UpdateVerdict::Refused;
    std::string reason;             ///< for Refused: one phrase, e.g. "it is signed by another key"
    std::uint64_t newSequence = 0;  ///< the new bundle's sequence, for the messages
};

/// Checks the new bundle's signature and statement against the old bundle's:
/// the same application id; the old key, or a rotation to the new key signed
/// by it; a sequence above the old one. A signed bundle never updates to an
/// unsigned one. `newBundle` is the head of the new bundle (its image may still
/// be missing). Both metadata documents have been verified.
UpdateTrust checkUpdateTrust(const ElfSectionReader& oldBundle, const MetaInfo& oldMeta,
                             const ElfSectionReader& newBundle, const MetaInfo& newMeta);

}  // namespace ryx
