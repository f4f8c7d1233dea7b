#include "launcher/launcher_main.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/elf_section_reader.h"
#include "integrity/metadata_verification.h"
#include "launcher/launch_options.h"
#include "launcher/process_lifetime.h"
#include "meta/meta_json.h"
#include "mount/extract_bundle.h"
#include "mount/mount_bundle.h"
#include "mount/run_loader.h"

namespace ryx {
namespace {

/// The help text and the printed metadata are the run's whole result: a write
/// that failed (a full disk, a closed pipe) must not end with success.
int standardOutputStatus() {
    std::cout.flush();
    if (std::cout) return 0;
    const int error = errno;
    std::cerr << "failed to write standard output: " << std::strerror(error) << std::endl;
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
        std::cerr << "no argument zero: cannot locate this ryx file" << std::endl;
        return 1;
    }
    const std::vector<std::string_view> arguments(argv, argv + argc);
    const LaunchOptions options = parseLaunchOptions(arguments);

    if (options.help) {
        std::cout << kHelpText << std::endl;
        return standardOutputStatus();
    }

    std::optional<ElfSectionReader> reader;
    std::optional<MetaInfo> info;
    try {
        openRunningFile(reader, argv[0]);
        info = verifyMetadata(*reader);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    if (!info) {
        std::cerr << "couldn't verify metaInfo of this ryx file" << std::endl;
        return -1;
    }

    if (options.printMeta) {
        printMetaInfo(*info);
        return standardOutputStatus();
    }

    if (!registerExitCleanup()) {
        std::cerr << "failed register exit handler" << std::endl;
        return 1;
    }
    std::set_terminate(onTerminate);

    const int mountStatus = mountBundle(*reader, *info, std::filesystem::path(options.mountPath));
    if (mountStatus != 0) return mountStatus;

    if (!options.mountPath.empty()) waitForSignals();
    if (!options.extractPath.empty()) return extractBundle(options.extractPath);
    return runBundle(*info, options.loaderArgs);
}

}  // namespace ryx
