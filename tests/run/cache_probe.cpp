// A loader for tests of reading ahead: `loader read FILE` reads FILE (beside the
// loader) whole and prints how many bytes; `loader wait FILE` reads nothing of
// it but waits, up to 10 s, until all its pages are in the kernel's page cache
// (mmap and mincore), and prints how many of them are; `loader exit` ends at
// once.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

int readWhole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    char buffer[65536];
    unsigned long long total = 0;
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<unsigned long long>(got);
    close(fd);
    std::printf("read %llu bytes\n", total);
    return 0;
}

int waitForCache(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_size == 0) return 1;
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return 1;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    std::size_t cached = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        if (mincore(mapped, size, resident.data()) != 0) return 1;
        cached = 0;
        for (unsigned char flags : resident) cached += flags & 1;
        if (cached == resident.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    std::printf("cached %zu of %zu pages\n", cached, resident.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit") return 0;
    if (argc != 3) return 2;
    std::string path = argv[0];
    path = path.substr(0, path.rfind('/') + 1) + argv[2];
    if (mode == "read") return readWhole(path);
    if (mode == "wait") return waitForCache(path);
    return 2;
}
