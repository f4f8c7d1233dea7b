#pragma once

namespace ryx {

/// Undoes the mounts this process made: a mount inside the run's own namespace is
/// detached and its server killed; the shared mount, once this run is the last
/// one out, is lazily detached (bounded, see mount_detach.h) and its mount point
/// removed once the image is detached from it. Safe to call any number of times and from the signal
/// handler; does nothing in any other process than the one that mounted (a
/// forked child); never ends the process.
void unmountBundle();

/// For a run ended by a signal before its image was mounted: removes the users
/// file it made for the mount, and the empty mount point it made (a default
/// mount point only) when it can take the mount lock at once.
/// Async-signal-safe; does nothing once an image is mounted or in another process.
void abandonMountPoint();

}  // namespace ryx
