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
#include "integrity/elf_section_reader.h"
#include "integrity/metadata_verification.h"
#include "launcher/launch_options.h"
#include "launcher/process_lifetime.h"
#include "meta/meta_json.h"
#include "mount/mount_bundle.h"
#include "run/run_routes.h"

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

/// The bundle is the file that is running, wherever argv[0] points (a name found
/// through PATH means nothing in the working directory). argv[0] is used only
/// where /proc cannot show that file.
void openRunningFile(std::optional<ElfSectionReader>& reader, const char* argumentZero) {
    std::error_code error;
    const std::filesystem::path running = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        reader.emplace(std::string(argumentZero));
    } else {
        reader.emplace("/proc/self/exe", running.string());
    }
}

}  // namespace

int launcherMain(int argc, char** argv) {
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

    std::optional<ElfSectionReader> reader;
    std::optional<MetaInfo> info;
    try {
        openRunningFile(reader, argv[0]);
        info = verifyMetadata(*reader);
    } catch (const std::exception& error) {
        standardError << error.what() << endLine;
        return 1;
    }
    if (!info) {
        standardError << "couldn't verify metaInfo of this ryx file" << endLine;
        return -1;
    }

    if (options.printMeta) {
        printMetaInfo(*info);
        return standardOutputStatus();
    }

    if (!registerExitCleanup()) {
        standardError << "failed register exit handler" << endLine;
        return 1;
    }
    std::set_terminate(onTerminate);

    // Extraction reads the image in-process: nothing is mounted for it.
    if (!options.extractPath.empty()) {
        return extractBundle(*reader, *info, options.extractPath);
    }
    if (options.mountPath.empty()) return runBundleAnywhere(*reader, *info, options.loaderArgs);

    // Mount mode exists to mount: its failures end the run as they are.
    const MountResult mounted = mountBundle(*reader, *info, std::filesystem::path(options.mountPath),
                                            DriverFailure::Report);
    if (mounted.status != 0) return mounted.status;
    waitForSignals();
}

}  // namespace ryx
