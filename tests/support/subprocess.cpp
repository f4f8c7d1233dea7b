/*
 * Starts child processes with a controlled environment and standard streams, and collects how they
 * ended and what they printed. Output goes into memory files and not pipes, so a child never
 * blocks on a full pipe and wait() need not drain anything while it polls. A positive pid_ means
 * that the child has not been reaped yet; wait() resets it and the destructor kills and reaps what
 * is left. The run functions build a recipe and do both steps in one call.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "system/child_wait.h"
#include "system/full_io.h"

extern char** environ;

namespace ryx::test {
namespace {

std::string readAll(int fd) {
    std::string text;
    readToEnd(fd, text);
    return text;
}

// Starts from the test's own environment and applies the recipe on top: a value sets or replaces
// the variable, an empty optional removes it. The map keeps each name once.
std::vector<std::string> buildEnvironment(const ProcessSpec& recipe) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Splitting at the first "=" leaves later ones in the value: "A=b=c" is name "A" and value
        // "b=c".
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : recipe.env) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

}  // namespace

Subprocess::Subprocess(const ProcessSpec& recipe) {
    outFd_ = memfd_create("child-stdout", MFD_CLOEXEC);
    errFd_ = memfd_create("child-stderr", MFD_CLOEXEC);
    int inFd = -1;
    if (recipe.input) {
        inFd = memfd_create("child-stdin", MFD_CLOEXEC);
        if (inFd >= 0 && write(inFd, recipe.input->data(), recipe.input->size()) < 0) {}
        // The child shares this file offset, which the write left at the end; without the rewind
        // it would read end of file at once.
        if (inFd >= 0) lseek(inFd, 0, SEEK_SET);
    } else {
        inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (outFd_ < 0 || errFd_ < 0 || inFd < 0) throw std::runtime_error("memfd_create failed");

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> environment = buildEnvironment(recipe);
    // These arrays only point into recipe.args and environment, so neither may change before
    // execve. Both need a closing null pointer.
    std::vector<char*> argv;
    for (const auto& arg : recipe.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int closedPipe[2] = {-1, -1};
    if (recipe.outputIntoClosedPipe) {
        if (pipe2(closedPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        // With the only read end closed, the child's first write to standard output fails with
        // EPIPE or raises SIGPIPE.
        close(closedPipe[0]);
    }

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid_ == 0) {
        // Blocked and ignored signals are inherited through fork and execve, so both are reset;
        // otherwise the child would behave according to the test runner's settings. SIGKILL and
        // SIGSTOP cannot be changed, and signal() just fails for them.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        // The descriptors were opened close-on-exec, but the copies made by dup2 are not, so the
        // program keeps just the copies.
        dup2(inFd, 0);
        dup2(recipe.outputIntoClosedPipe ? closedPipe[1] : outFd_, 1);
        dup2(errFd_, 2);
        // This comes after dup2, which would otherwise open the streams again.
        for (const int stream : recipe.closedStreams) close(stream);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit()
        // would run and flush a second time. A relative program path is resolved after this change
        // of directory.
        if (!recipe.cwd.empty() && chdir(recipe.cwd.c_str()) != 0) _exit(126);
        execve(recipe.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(inFd);
    if (closedPipe[1] >= 0) close(closedPipe[1]);
}

Subprocess::~Subprocess() {
    // Reached with a live or unreaped child when wait() was not called or threw; reaping it leaves
    // no zombie behind.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitForChild(pid_);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Subprocess::sendSignal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
}

std::string Subprocess::currentOut() const { return readAll(outFd_); }
std::string Subprocess::currentErr() const { return readAll(errFd_); }

// Polls without blocking so that the timeout can be kept. Only the direct child is awaited; a
// surviving grandchild does not delay the return. A second call finds pid_ at -1 and returns an
// empty result.
ProcessResult Subprocess::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    if (pid_ <= 0) return result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            // After SIGKILL the blocking wait is short, and the result normally reports both
            // timedOut and the signal.
            kill(pid_, SIGKILL);
            status = waitForChild(pid_).value_or(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the number may be given to another process, so neither sendSignal() nor the
    // destructor may use it again.
    pid_ = -1;
    if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    }
    if (const int code = exitStatusOf(status); code >= 0) result.status = code;
    result.out = readAll(outFd_);
    result.err = readAll(errFd_);
    return result;
}

ProcessResult runProcess(const ProcessSpec& recipe, std::chrono::milliseconds timeout) {
    Subprocess child(recipe);
    return child.wait(timeout);
}

ProcessResult runCommand(const std::vector<std::string>& words, std::chrono::milliseconds timeout) {
    if (words.empty()) throw std::invalid_argument("runCommand: no program");
    ProcessSpec recipe;
    recipe.program = words[0];
    // execve does not search PATH, so a bare name is looked up here. With PATH "/a:/b" and "ls",
    // "/a/ls" is tried, then "/b/ls". If neither is executable the bare name stays, and execve
    // takes it relative to the working directory.
    if (recipe.program.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
        for (;;) {
            const std::size_t colon = directories.find(':');
            const std::string candidate =
                std::string(directories.substr(0, colon)) + "/" + words[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                recipe.program = candidate;
                break;
            }
            if (colon == std::string_view::npos) break;
            directories.remove_prefix(colon + 1);
        }
    }
    recipe.args = words;
    return runProcess(recipe, timeout);
}

// The text is parsed by the shell, so callers must quote paths and values themselves.
ProcessResult runShell(const std::string& command, std::chrono::milliseconds timeout) {
    ProcessSpec recipe;
    recipe.program = "/bin/sh";
    recipe.args = {"sh", "-c", command};
    return runProcess(recipe, timeout);
}

}  // namespace ryx::test
