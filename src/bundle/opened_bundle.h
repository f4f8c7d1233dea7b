#pragma once

#include <memory>
#include <optional>
#include <string>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"
#include "verity/image_check.h"

namespace ryx {

/// How far openBundle checks the bundle.
enum class BundleCheck {
    Metadata,  ///< the signature note and the metadata only (printing the metadata)
    Whole,     ///< the image too, as every run, mount and extraction needs
};

/// What openBundle opened and checked: the one record the run, the mount and
/// the extraction take. Nothing after it opens the bundle or checks it again.
struct OpenedBundle {
    /// The running file, open for the whole run: its descriptor is the image's.
    std::unique_ptr<ElfSectionReader> reader;
    MetaInfo info;
    /// The checked image (BundleCheck::Whole only; else its descriptor is -1).
    CheckedImage image;
    /// What a shared mount of this image is joined by: the metadata's image
    /// digest, and "/" and the verity digest when the bundle has a Merkle tree.
    std::string identity;
};

/// Opens the file that is running (through /proc/self/exe; `argumentZero` only
/// where /proc cannot show it) and checks it as far as `check` asks. On failure
/// the message is on standard error and `status` holds the run's exit status
/// (1 when the file cannot be read as a bundle, -1 when a check failed).
std::optional<OpenedBundle> openBundle(const char* argumentZero, BundleCheck check, int& status);

/// The identity of the image that `info` describes (see OpenedBundle).
std::string imageIdentity(const MetaInfo& info);

}  // namespace ryx
