#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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

/// The same for a run that could not mount it: `image` is the bundle's image
/// open already (empty: it is opened here, and a failure to open it is reported
/// as a failed extraction). Sized from its metadata (its own size when it cannot
/// be opened), then copied into `makeDirectory(room)`, the run's own directory
/// with that room; "" from it (said there) ends the extraction with -1.
int extractForRun(const OpenedBundle& bundle, ImageHandle image,
                  const std::function<std::string(std::uint64_t room)>& makeDirectory);

/// The mode bits that an extracted file or directory takes from its source: the
/// permission and sticky bits, never set-user-ID or set-group-ID, so that an
/// image cannot hand out programs that run as whoever extracted it.
mode_t extractedMode(mode_t sourceMode);

}  // namespace ryx
