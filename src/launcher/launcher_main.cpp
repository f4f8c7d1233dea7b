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
#include "mount/fuse_fallback.h"
#include "mount/mount_bundle.h"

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

}  // namespace

int launcherMain(int argc, char** argv) {
    installSignalHandlers();

    // The bundle is read from the file argv[0] names; without it there is nothing to open.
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
        reader.emplace(std::string(argv[0]));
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

    // Extraction reads the image in-process: nothing is mounted for it.
    if (!options.extractPath.empty()) {
        return extractBundle(*reader, *info, options.extractPath);
    }
    if (options.mountPath.empty()) return runBundleAnywhere(*reader, *info, options.loaderArgs);

    // Mount mode exists to mount: its failures end the run as they are.
    const int mountStatus = mountBundle(*reader, *info, std::filesystem::path(options.mountPath));
    if (mountStatus != 0) return mountStatus;
    waitForSignals();
}

}  // namespace ryx
