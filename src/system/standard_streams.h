#pragma once

namespace ryx {

// A program started with a standard stream closed (`app <&-`, as cron jobs,
// daemons and some IDEs do) would hand the number of that stream to the first
// file it opens: a later dup2 onto 0-2 (the image server hides its output that
// way) would then replace that file. So the launcher first fills every closed
// one with /dev/null, and everything it opens for itself lies above 2; the
// programs it starts for the caller get the streams back as they were.

/// Opens /dev/null onto each of 0, 1 and 2 that is closed, and remembers which.
/// Call first thing, before anything else is opened. False when one could not
/// be filled (the process is out of descriptors or has no /dev/null).
bool fillClosedStandardStreams();

/// Closes again the standard streams that fillClosedStandardStreams filled, for
/// a child about to exec the caller's program. Async-signal-safe.
void closeFilledStandardStreams();

}  // namespace ryx
