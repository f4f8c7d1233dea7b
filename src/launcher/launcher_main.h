#pragma once

namespace ryx {

/// The whole launcher run: signal setup, options, help, verification of the
/// launcher's own file, then print, mount, extract or run. Returns the exit status.
///
/// Errors of the section reader (the file named by argv[0] cannot be opened or is
/// no usable ELF file) and any other exception raised before the exit cleanup is
/// registered are written to stderr as their message text and give status 1, like
/// the entry point's other setup failures. A process started without argv[0] also
/// gives 1. After registration exceptions are not caught: they reach the terminate
/// handler, which cleans up.
int launcherMain(int argc, char** argv);

}  // namespace ryx
