#pragma once

namespace ryx {

/// `ryx update BUNDLE [--from=URL|FILE] [--check]`: `argv[0]` is "update".
/// Returns the exit status (UpdateStatus; 2 for a usage error).
int runUpdateCommand(int argc, char** argv);

}  // namespace ryx
