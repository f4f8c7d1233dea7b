/*
 * Polls for events that cannot be waited for directly, such as the end of a process that is not a
 * child or a line appearing in a file. Each wait sleeps briefly between looks and gives up when
 * its patience is spent.
 */
#include "support/process_waits.h"

#include <fstream>
#include <functional>
#include <thread>

#include "support/test_files.h"

namespace ryx::test {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

bool isRunning(pid_t pid) {
    const std::string stat = readFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The condition is tested before the clock, so even zero patience tests it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool waitUntilGone(pid_t pid, std::chrono::milliseconds patience) {
    return waitUntil([pid] { return !isRunning(pid); }, patience);
}

std::string waitForLine(const std::string& path, const Subprocess* writer,
                        std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stream(path);
        std::string line;
        // getline sets eof when the text ends without a newline: "par" is still being written and
        // is read again from a newly opened stream, while "par\n" is returned as "par".
        if (std::getline(stream, line) && !stream.eof()) return line;
        if (writer != nullptr && !isRunning(writer->pid())) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    return {};
}

}  // namespace ryx::test
