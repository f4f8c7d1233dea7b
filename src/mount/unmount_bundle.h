#pragma once

namespace ryx {

/// Lazily unmounts the image and removes a launcher-made mount point. Safe to call
/// any number of times and from the signal handler; never ends the process.
void unmountBundle();

}  // namespace ryx
