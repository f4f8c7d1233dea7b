#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ryx::test {

/// How a child ended, and what it wrote.
struct ProcessResult {
    int status = -1;         ///< exit status, or 128 + signal number, as a shell reports it
    bool signaled = false;   ///< ended by a signal
    int signal = 0;
    bool timedOut = false;   ///< killed by the wait's time limit
    std::string out;
    std::string err;
};

struct ProcessSpec {
    std::string program;                 ///< path given to execve
    std::vector<std::string> args;       ///< full argument vector, argv[0] included
    /// Environment changes on top of the test's own environment: a value sets the
    /// variable, std::nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;                     ///< working directory; empty keeps the test's
    std::optional<std::string> input;    ///< standard input text; /dev/null otherwise
    /// Standard output is a pipe whose reading end is already closed, so every
    /// write to it fails with EPIPE (and raises SIGPIPE); out then stays empty.
    bool outputIntoClosedPipe = false;
    /// Standard streams (0, 1, 2) the child starts with closed, as `<&-` leaves them.
    std::vector<int> closedStreams;
};

/// A started child with its standard output and error captured in anonymous files.
class Subprocess {
public:
    explicit Subprocess(const ProcessSpec& recipe);
    ~Subprocess();  // kills and reaps a child that is still running
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }
    void sendSignal(int signal) const;
    /// Output written so far (can be read while the child runs).
    std::string currentOut() const;
    std::string currentErr() const;
    /// Waits for the end; after `timeout` the child is killed with SIGKILL.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
};

/// Starts the child and waits for it.
ProcessResult runProcess(const ProcessSpec& recipe,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// Runs `words` as they are: the program words[0] (looked up along PATH when it
/// names no directory) with the whole list as its arguments; no shell.
ProcessResult runCommand(const std::vector<std::string>& words,
                         std::chrono::milliseconds timeout = std::chrono::seconds(300));

/// Runs a command through /bin/sh -c, for what needs the shell (redirections,
/// pipes); a plain program call takes runCommand.
ProcessResult runShell(const std::string& command,
                       std::chrono::milliseconds timeout = std::chrono::seconds(300));

}  // namespace ryx::test
