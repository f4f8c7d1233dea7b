#pragma once

#include <cstdint>
#include <string>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"

namespace ryx {

/// What the old bundle's signature says of the new one.
enum class UpdateVerdict {
    Newer,     ///< the same publisher (or its rotation), a higher sequence
    Same,      ///< the very version the old bundle is
    Refused,   ///< not a version the old one's publisher made; the reason is given
    Damaged,   ///< the new bundle does not match its own signature
};

struct UpdateTrust {
    UpdateVerdict verdict = UpdateVerdict::Refused;
    std::string reason;  ///< for Refused and Damaged: one phrase
    bool newSigned = false;  ///< the new bundle is signed and matches its signature
};

/// Checks the new bundle's signature against the old bundle's: the same
/// application id; the old key, or a new key with a rotation record signed by
/// the old one; a higher sequence (the same one with the same metadata is the
/// same version). A signed bundle never updates to an unsigned one; an unsigned
/// one (which vouches for no publisher) takes any version of its id. Both
/// signatures are checked over every byte but the image's (the tree covers
/// those), so `newBundle` may be the new head with its image still missing.
UpdateTrust checkUpdateTrust(const ElfSectionReader& oldBundle, const MetaInfo& oldMeta,
                             const ElfSectionReader& newBundle, const MetaInfo& newMeta);

}  // namespace ryx
