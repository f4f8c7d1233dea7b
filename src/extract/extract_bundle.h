#pragma once

#include <sys/types.h>

#include <string>

#include "bundle/opened_bundle.h"
#include "image/image_reader.h"

namespace ryx {

/// Writes the tree of the bundle's checked image into `destination` (created
/// with its missing parents), reading the image in-process: nothing is mounted.
/// An image whose metadata cannot be walked, or a destination without the room
/// for all of it, ends it before anything is written. 0, or the error number;
/// messages written.
int extractBundle(const OpenedBundle& bundle, const std::string& destination);

/// The same into a directory of the run's own that has the room already, with
/// the `image` this run has opened from `checked` (empty: `openError` says why
/// it could not be opened, reported as a failed extraction).
int extractOpenImage(const ImageHandle& image, const ImageError& openError,
                     const CheckedImage& checked, const std::string& destination);

/// The mode bits that an extracted file or directory takes from its source: the
/// permission and sticky bits, never set-user-ID or set-group-ID, so that an
/// image cannot hand out programs that run as whoever extracted it.
mode_t extractedMode(mode_t sourceMode);

}  // namespace ryx
