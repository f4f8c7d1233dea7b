#pragma once

#include <cstdint>
#include <string>

namespace ryx {

// A run that cannot use the shared FUSE mount works in a directory of its own:
// <place>/tarnwick/RYX/<uuid>.XXXXXX, made fresh for each run, so no run ever
// trusts another run's files. Either the image is mounted on it inside the run's
// own namespace (the mount module records and ends that mount), or the image is
// extracted into it. The directory is recorded here, so that the cleanup at exit,
// in the signal handler and in the terminate handler can remove it.

/// What a place for the private directory must offer.
struct PlaceNeeds {
    std::uint64_t bytes = 0;    ///< free space for the unpacked image
    bool runsPrograms = false;  ///< a file system that allows running programs
};

/// Makes the private directory of this run: under the runtime directory
/// ($XDG_RUNTIME_DIR, else /tmp) when it meets `needs`, else under the user's
/// cache directory ($XDG_CACHE_HOME, else ~/.cache). The levels down to it are
/// made and checked as owned by this user and closed to others. Returns its path,
/// or "" after a message naming every place tried and why it did not fit.
std::string makePrivateRunDirectory(const std::string& uuid, const PlaceNeeds& needs);

/// Removes the private directory with everything in it; call after the mount on
/// it is detached (unmountBundle). Uses only system calls and the signal-safe
/// tree removal, so it may run in a signal handler; does nothing in any other
/// process than the one that made it; a second call does only what is left.
/// Reports a failed removal on standard error.
void removePrivateRun();

}  // namespace ryx
