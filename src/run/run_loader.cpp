#include "run/run_loader.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "console/console.h"
#include "start/start_replay.h"
#include "system/child_fork.h"
#include "system/child_wait.h"
#include "system/quoted_path.h"

namespace ryx {

namespace {

constexpr const char* kNotForRunning = "This RYX is not support for running";

/// The loader's argument vector: the pointers and the texts they point at, in
/// two blocks allocated without throwing.
struct LoaderArgv {
    std::unique_ptr<char[]> texts;
    std::unique_ptr<char*[]> pointers;
};

/// Copies the loader path and every word into one block so that each one ends
/// with a terminator, whatever the views were made from. False when an
/// allocation fails.
bool buildLoaderArgv(const std::string& loaderPath,
                     const std::vector<std::string_view>& loaderArgs, LoaderArgv& argv) {
    std::size_t total = loaderPath.size() + 1;
    for (std::string_view word : loaderArgs) {
        total += word.size() + 1;
    }
    argv.texts.reset(new (std::nothrow) char[total]);
    argv.pointers.reset(new (std::nothrow) char*[loaderArgs.size() + 2]);
    if (!argv.texts || !argv.pointers) {
        return false;
    }
    char* cursor = argv.texts.get();
    auto append = [&cursor](std::string_view text) {
        char* start = cursor;
        std::memcpy(cursor, text.data(), text.size());
        cursor[text.size()] = '\0';
        cursor += text.size() + 1;
        return start;
    };
    argv.pointers[0] = append(loaderPath);
    for (std::size_t i = 0; i < loaderArgs.size(); ++i) {
        argv.pointers[i + 1] = append(loaderArgs[i]);
    }
    argv.pointers[loaderArgs.size() + 1] = nullptr;
    return true;
}

/// The loader's environment: the launcher's, with `setting` ("NAME=value") in
/// the place of the variable of that name, or after the others when there is
/// none, as setenv would leave it. The pointers point into environ and at
/// `setting`. False when an allocation fails.
bool buildLoaderEnvironment(std::string& setting, std::vector<char*>& environment) {
    const std::size_t nameLength = setting.find('=') + 1;
    try {
        bool replaced = false;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (!replaced && std::strncmp(*entry, setting.c_str(), nameLength) == 0) {
                environment.push_back(setting.data());
                replaced = true;
            } else {
                environment.push_back(*entry);
            }
        }
        if (!replaced) environment.push_back(setting.data());
        environment.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

int runBundle(const MetaInfo& info, const std::filesystem::path& imageRoot,
              const std::vector<std::string_view>& loaderArgs, std::vector<StartRead> replay) {
    if (!info.onlyApp.value_or(false)) {
        standardOutput << kNotForRunning << endLine;
        return 0;
    }
    const MetaLayer* app = findAppLayer(info);
    if (app == nullptr || app->info.id.empty() || app->info.module.empty()) {
        standardError << "failed to find appID and module" << endLine;
        return 1;
    }
    // Plain text joining: the loader relies on this exact spelling.
    const std::string appRoot = imageRoot.string() + "/layers/" + app->info.id + "/" +
                                app->info.module + "/files";
    if (::setenv("TARNWICK_RYX_APPROOT", appRoot.c_str(), 1) != 0) {
        const int error = errno;
        standardError << "setenv error: " << std::strerror(error) << endLine;
        return 1;
    }
    return runLoader(imageRoot, loaderArgs, std::move(replay));
}

int runLoader(const std::filesystem::path& imageRoot,
              const std::vector<std::string_view>& loaderArgs, std::vector<StartRead> replay) {
    const std::filesystem::path loaderPath = imageRoot / "loader";

    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(loaderPath, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        standardOutput << kNotForRunning << endLine;
        return 0;
    }
    if (ec) {
        standardError << "failed to get loader status" << endLine;
        return -1;
    }

    LoaderArgv argv;
    if (!buildLoaderArgv(loaderPath.string(), loaderArgs, argv)) {
        standardError << "out of memory, exit." << endLine;
        return 12;
    }
    // The variable is the loader's alone: set in its environment, not in the
    // launcher's. Failing to make room for it is what a failed setenv in the
    // child was: the same line, and its error number as the run's status.
    std::vector<char*> environment;
    std::string onlyApp = "TARNWICK_RYX_LOADER_ONLY_APP=true";
    if (!buildLoaderEnvironment(onlyApp, environment)) {
        standardError << "setenv error: " << std::strerror(ENOMEM) << endLine;
        return ENOMEM;
    }
    // Everything the child may print is prepared here: it only execs, and on
    // failure writes and ends.
    const std::string execFailure = "execv(" + quotedPath(loaderPath.string()) + ") error: ";

    const pid_t child =
        spawnForCaller(argv.pointers[0], argv.pointers.get(), environment.data(), execFailure.c_str());
    if (child < 0) {
        const int error = errno;
        standardError << "fork() error" << ": " << std::strerror(error) << endLine;
        return error;
    }

    // Started once the loader is: no other thread runs while its child is made.
    const StartReplay replaying(imageRoot.string(), std::move(replay));
    const std::optional<int> waitStatus = waitForChild(child);
    if (!waitStatus) {
        const int error = errno;
        standardError << "waitpid failed:" << std::strerror(error) << endLine;
        return error;
    }
    if (const int exitStatus = exitStatusOf(*waitStatus); exitStatus >= 0) return exitStatus;
    standardError << "unknown exit state of loader" << endLine;
    return -1;
}

}  // namespace ryx
