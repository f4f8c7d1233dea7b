#pragma once

namespace ryx {

/// Undoes the mounts this process made: a mount inside the run's own namespace is
/// detached and its server killed; the shared mount is lazily unmounted with
/// "fusermount -z -u" and a launcher-made mount point removed once the image is
/// detached from it. Safe to call any number of times and from the signal
/// handler; does nothing in any other process than the one that mounted (a
/// forked child); never ends the process.
void unmountBundle();

}  // namespace ryx
