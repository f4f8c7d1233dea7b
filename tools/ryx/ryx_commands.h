#pragma once

#include "ryx_options.h"

namespace ryx::cli {

/// Runs the command; its exit status (exit_status.h). Messages go to standard
/// error as "ryx: <message>", results to standard output.
int runRyxCommand(const RyxOptions& options);

}  // namespace ryx::cli
