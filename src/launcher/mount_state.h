#pragma once

#include <filesystem>

namespace ryx {

// Process-wide mount state. Set only in the launcher process, by the mount step;
// cleared only by unmountBundle. Read from the exit-time cleanup and the signal
// handler, so they live for the whole process.
extern std::filesystem::path mountPoint;
extern bool mountPointCreated;
extern bool mounted;

}  // namespace ryx
