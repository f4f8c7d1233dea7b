#pragma once

#include "mount/driver_child.h"

namespace ryx {

/// In the image server of a shared mount, right after the mount (while the
/// launcher still holds the mount lock): writes the mount's record naming this
/// server into the users file it holds its life lock on (`watch.lifeFd`), and starts a thread
/// that looks every quarter of a second, under the mount lock, at what the
/// shared mount's decision says of it. When no run holds a token and the kept
/// time is up (or the record cannot be read), the thread detaches the mount
/// (bounded, as a run's unmount is); once it is gone, the record is ended, the
/// users file and the mount point removed, and the server ends once the kernel
/// lets go of the mount; a detach that failed is tried again at the next look.
/// Once the launcher that started the server is gone, `reportCopy` (the server's
/// copy of that launcher's standard error, or -1) and the standard streams are
/// pointed at /dev/null, so that nothing waits on a stream of a caller that has
/// ended.
void startServerWatch(const ServerWatch& watch, int reportCopy);

/// Called by the server as it ends (its mount was detached, or it was told to
/// end): waits while the watch is ending the mount and keeps it from starting
/// to, then ends the record and removes the users file and the mount point
/// when no run holds the mount.
void finishServerWatch();

}  // namespace ryx
