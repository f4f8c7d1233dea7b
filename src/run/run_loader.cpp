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

#include "console/console.h"
#include "start/start_replay.h"
#include "system/child_fork.h"
#include "system/child_wait.h"
#include "system/quoted_path.h"
#include "system/signal_safe_line.h"
#include "system/standard_streams.h"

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

/// Child side only: writes `prefix` and the text of `error` as one line, then
/// ends the child with the error number.
[[noreturn]] void failChild(const std::string& prefix, int error) {
    writeLine({prefix.c_str(), errorText(error)});
    ::_exit(error);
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
    // Everything the child may print is prepared here: it only sets one
    // variable, execs, and on failure writes and ends.
    const std::string setenvFailure = "setenv error: ";
    const std::string execFailure = "execv(" + quotedPath(loaderPath.string()) + ") error: ";

    const pid_t child = forkChild();
    if (child < 0) {
        const int error = errno;
        standardError << "fork() error" << ": " << std::strerror(error) << endLine;
        return error;
    }
    if (child == 0) {
        if (::setenv("TARNWICK_RYX_LOADER_ONLY_APP", "true", 1) != 0) {
            failChild(setenvFailure, errno);
        }
        // The loader gets the standard streams as the caller left them.
        closeFilledStandardStreams();
        ::execv(argv.pointers[0], argv.pointers.get());
        const int error = errno;
        failChild(execFailure, error);
    }

    // Started once the loader is: the child side of the fork has no other thread.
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
