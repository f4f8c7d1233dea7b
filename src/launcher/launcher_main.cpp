#include "launcher/launcher_main.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "extract/extract_bundle.h"
#include "bundle/opened_bundle.h"
#include "launcher/launch_options.h"
#include "launcher/process_lifetime.h"
#include "meta/meta_json.h"
#include "mount/mount_bundle.h"
#include "run/run_routes.h"
#include "system/standard_streams.h"

namespace ryx {
namespace {

/// The help text and the printed metadata are the run's whole result: a write
/// that failed (a full disk, a closed pipe) must not end with success.
int standardOutputStatus() {
    const int error = standardOutput.status();
    if (error == 0) return 0;
    standardError << "failed to write standard output: " << std::strerror(error) << endLine;
    return 1;
}

}  // namespace

int launcherMain(int argc, char** argv) {
    // Before anything is opened: whatever this run opens lies above 2.
    // Without /dev/null the run goes on with the streams as they are.
    (void)fillClosedStandardStreams();
    installSignalHandlers();

    // Without argument zero the command line cannot be taken apart.
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        standardError << "no argument zero: cannot locate this ryx file" << endLine;
        return 1;
    }
    const std::vector<std::string_view> arguments(argv, argv + argc);
    LaunchOptions options;
    if (const int status = parseLaunchOptions(arguments, options); status != 0) return status;

    if (options.help) {
        standardOutput << kHelpText << endLine;
        return standardOutputStatus();
    }

    // Printing the metadata needs no look at the image: it stays as fast as
    // the metadata check, and works for a bundle whose image is damaged.
    int status = 0;
    const std::optional<OpenedBundle> bundle =
        openBundle(argv[0], options.printMeta ? BundleCheck::Metadata : BundleCheck::Whole, status);
    if (!bundle) return status;

    if (options.printMeta) {
        printMetaInfo(bundle->info);
        return standardOutputStatus();
    }

    if (!registerExitCleanup()) {
        standardError << "failed register exit handler" << endLine;
        return 1;
    }
    std::set_terminate(onTerminate);

    // Extraction reads the image in-process: nothing is mounted for it.
    if (!options.extractPath.empty()) {
        return extractBundle(*bundle, options.extractPath);
    }
    if (options.mountPath.empty()) return runBundleAnywhere(*bundle, options.loaderArgs);

    // Mount mode exists to mount: its failures end the run as they are.
    const MountResult mounted = mountBundle(*bundle, std::filesystem::path(options.mountPath),
                                            DriverFailure::Report);
    if (mounted.status != 0) return mounted.status;
    waitForSignals();
}

}  // namespace ryx
