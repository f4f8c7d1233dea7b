// A loader for the soak and fault tests, packed into their images. Its first
// argument chooses what it does:
//
//   (none)              print hello.txt from the image and end with 0
//   status N            print hello.txt and end with N
//   fds                 list the launcher's open descriptors: "N TARGET" a line
//   wait FILE           write the process id to FILE, wait for SIGUSR1, then
//                       read hello.txt again; ends with 0, or with the error
//                       number when that read fails
//   fork-child DIR N    open hello.txt, leave a child holding it that writes its
//                       process id to DIR/child.pid and, after SIGUSR1, what it
//                       reads through the descriptor to DIR/child.report; the
//                       loader itself ends with N at once
//
// Files that the test polls are written under a temporary name and renamed, so
// a reader never sees half of one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "system/full_io.h"

namespace {

std::string imageFile(const char* loaderPath, const std::string& name) {
    std::string directory(loaderPath);
    directory.resize(directory.rfind('/') + 1);
    return directory + name;
}

/// Reads the whole file; false (with errno set) when it cannot be read.
bool readWhole(int fd, std::string& text) {
    const int error = ryx::readToEnd(fd, text);
    errno = error;
    return error == 0;
}

/// Prints hello.txt; returns 0, or the error number after a message on stderr.
int printHello(const char* loaderPath) {
    const std::string path = imageFile(loaderPath, "hello.txt");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd < 0 || !readWhole(fd, text)) {
        int error = errno;
        std::cerr << "read " << path << ": " << std::strerror(error) << std::endl;
        if (fd >= 0) close(fd);
        return error;
    }
    close(fd);
    std::cout << text << std::flush;
    return 0;
}

void writeAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

int listParentDescriptors() {
    const std::string directory = "/proc/" + std::to_string(getppid()) + "/fd";
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        std::cerr << "opendir " << directory << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    std::vector<std::pair<int, std::string>> entries;
    while (dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        char target[4096];
        const std::string link = directory + "/" + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target);
        std::string text = length < 0 ? "?" : std::string(target, static_cast<std::size_t>(length));
        entries.emplace_back(std::atoi(entry->d_name), std::move(text));
    }
    closedir(listing);
    std::sort(entries.begin(), entries.end());
    for (const auto& [number, target] : entries) std::cout << number << ' ' << target << '\n';
    return 0;
}

sigset_t blockUsr1() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    return usr1;
}

int waitThenRead(const char* loaderPath, const std::string& pidFile) {
    const sigset_t usr1 = blockUsr1();
    writeAtomically(pidFile, std::to_string(getpid()) + "\n");
    int received = 0;
    sigwait(&usr1, &received);
    return printHello(loaderPath);
}

int leaveChildHoldingFile(const char* loaderPath, const std::string& directory, int status) {
    const std::string path = imageFile(loaderPath, "hello.txt");
    int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0) {
        std::cerr << "open " << path << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    const sigset_t usr1 = blockUsr1();
    pid_t child = fork();
    if (child < 0) {
        std::cerr << "fork: " << std::strerror(errno) << std::endl;
        return 1;
    }
    if (child == 0) {
        // The launcher's output streams must not stay open in a process that
        // outlives it.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        writeAtomically(directory + "/child.pid", std::to_string(getpid()) + "\n");
        int received = 0;
        sigwait(&usr1, &received);
        std::string text;
        std::string report = readWhole(held, text)
                                 ? "read: " + text
                                 : std::string("error: ") + std::strerror(errno) + "\n";
        writeAtomically(directory + "/child.report", report);
        _exit(0);
    }
    close(held);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return printHello(argv[0]);
    if (args[0] == "status" && args.size() == 2) {
        printHello(argv[0]);
        return std::atoi(args[1].c_str());
    }
    if (args[0] == "fds") return listParentDescriptors();
    if (args[0] == "wait" && args.size() == 2) return waitThenRead(argv[0], args[1]);
    if (args[0] == "fork-child" && args.size() == 3) {
        return leaveChildHoldingFile(argv[0], args[1], std::atoi(args[2].c_str()));
    }
    std::cerr << "soak loader: unknown request" << std::endl;
    return 2;
}
