#pragma once

namespace ryx {

/// Runs in the forked driver child: hides the driver's console output unless
/// RYX_EROFSFUSE_VERBOSE is set, looks for the mount helper when FUSERMOUNT_PROG
/// is unset, enters the erofsfuse driver with the four words of `argv` and ends
/// the process with its result, without the launcher's exit-time cleanup.
[[noreturn]] void runDriverChild(char** argv);

/// Child side of a mount inside the run's own namespace: hides the console
/// output as above and enters the driver with `argv` (five words, "-f" among
/// them), so that this process itself serves the image until it is unmounted or
/// killed. No helper is searched: the mount is made directly. Never returns.
[[noreturn]] void runForegroundDriverChild(char** argv);

}  // namespace ryx
