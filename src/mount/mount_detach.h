#pragma once

// The one detach of a mount, for the run's unmount, the image server's end of a
// mount nobody holds and a run's reclaim of a dead one: bounded in time, and
// safe in a signal handler (everything it needs is found beforehand).

#include <string>
#include <vector>

namespace ryx {

/// How long the unmount helper may take. One that hangs (a broken helper, a
/// stuck server) would otherwise hold whoever waits, and the lock that the
/// user's other runs wait for.
inline constexpr int kDetachPatienceMs = 10'000;

/// What a detach did.
struct DetachOutcome {
    bool gone = false;           ///< nothing is mounted there any more
    bool helperStopped = false;  ///< the helper did not end in time and was killed
    int forkError = 0;           ///< the helper could not be started (errno)
    int waitError = 0;           ///< the helper could not be waited for (errno)
};

/// Detaches the mount on `mountPoint` lazily: root itself, anyone else (and a
/// root that may not unmount) through the first of `helpers` that starts, run as
/// "<helper> -z -u [-q] <mountPoint>" for at most kDetachPatienceMs. Whether
/// anything is still mounted is looked at against `parent` afterwards.
DetachOutcome detachMount(const char* mountPoint, const char* parent,
                          const std::vector<std::string>& helpers, bool quiet);

}  // namespace ryx
