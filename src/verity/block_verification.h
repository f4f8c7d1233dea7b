#pragma once

#include <optional>
#include <string>

#include "integrity/elf_section_reader.h"
#include "meta/meta_info.h"
#include "verity/image_check.h"

namespace ryx {

/// The section `name` of the bundle if it has bytes in the file (they may
/// still reach past its end: the caller says what that means for it); else a
/// message ("couldn't get <kind> section '<name>'", "<kind> section has no file
/// data") and nothing.
std::optional<SectionPlace> sectionWithData(const ElfSectionReader& reader, const std::string& name,
                                            const char* kind);

/// What the launch-time check of the image's Merkle tree found.
enum class ImageCheck {
    /// Record present and consistent; the verifier is installed into liberofs'
    /// read path of the image (inherited by forked children).
    Verified,
    /// The bundle has no verity record: the caller hashes the whole image.
    NoRecord,
    /// A message is already on standard error; the caller ends with 255 (-1).
    Failed,
};

/// Checks the verity record of the verified metadata (its form, the block size,
/// the tree section's presence and size for the image), recomputes the root hash
/// from the top of the tree and the file digest from it, and on success makes
/// every later read of the image by the erofs library go through a verifier that
/// checks each block against the tree. Reads nothing of the image but its first
/// block when the image has no tree.
/// `image` is the image section, its descriptor and the bundle's name. The
/// verifier reads through that descriptor, which must stay open as long as the
/// image is read (in forked children it is inherited); its failure lines go to
/// standard error.
ImageCheck prepareBlockVerification(const ElfSectionReader& reader, const MetaInfo& info,
                                    const CheckedImage& image);

/// For a forked child that is about to hide its standard error: failure lines of
/// the installed verifier keep going to the stream standard error is now, through
/// a copy of it (close-on-exec), whose number it returns. Does nothing and
/// returns -1 when no verifier is installed.
int keepVerificationReportsOnStderr();

/// Stops (false) or resumes (true) the installed verifier's failure lines on
/// standard error, for a second look at blocks that a child has reported already.
void reportVerificationFailures(bool report);

}  // namespace ryx
