#pragma once

namespace ryx {

/// Runs in the forked driver child: hides the driver's console output unless
/// RYX_EROFSFUSE_VERBOSE is set, looks for the mount helper when FUSERMOUNT_PROG
/// is unset, enters the erofsfuse driver with the four words of `argv` and ends
/// the process with its result, without the launcher's exit-time cleanup.
[[noreturn]] void runDriverChild(char** argv);

}  // namespace ryx
