#pragma once

#include <sys/types.h>

#include <string>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"
#include "verity/image_check.h"

namespace ryx {

/// Checks the image as the mount step does, then writes the image tree into
/// `destination` (created with its missing parents), reading the image in-process:
/// nothing is mounted. 0, or the error number / -1 (255) status; messages written.
int extractBundle(const ElfSectionReader& reader, const MetaInfo& info,
                  const std::string& destination);

/// The same for an image that this run has checked already.
int extractCheckedImage(const CheckedImage& image, const std::string& destination);

/// The mode bits that an extracted file or directory takes from its source: the
/// permission and sticky bits, never set-user-ID or set-group-ID, so that an
/// image cannot hand out programs that run as whoever extracted it.
mode_t extractedMode(mode_t sourceMode);

}  // namespace ryx
