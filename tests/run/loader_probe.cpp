// A loader for tests: reports exactly what the launcher handed it, one item a
// line, so that tests can compare argument vectors, environment and working
// directory word for word.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void reportVariable(const char* name) {
    const char* value = std::getenv(name);
    std::cout << name << (value == nullptr ? std::string(" unset") : "=[" + std::string(value) + "]")
              << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    // With RYX_PROBE_REPORT the report goes to that file (standard output may be
    // closed), preceded by the standard streams the probe found closed.
    // The streams are looked at before the file takes the lowest free number.
    std::string closed;
    for (int stream = 0; stream <= 2; ++stream) {
        if (::fcntl(stream, F_GETFD) < 0) closed += std::to_string(stream);
    }
    std::ofstream reportFile;
    if (const char* path = std::getenv("RYX_PROBE_REPORT")) {
        reportFile.open(path);
        std::cout.rdbuf(reportFile.rdbuf());
        std::cout << "closed=[" << closed << "]\n";
    }
    std::cout << "argc=" << argc << '\n';
    for (int i = 0; i < argc; ++i) {
        std::cout << "argv[" << i << "]=[" << argv[i] << "]\n";
    }
    reportVariable("TARNWICK_RYX_APPROOT");
    reportVariable("TARNWICK_RYX_LOADER_ONLY_APP");
    reportVariable("RYX_PROBE_PASSED_ON");

    char cwd[4096];
    std::cout << "cwd=[" << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "]\n";

    // The application root must name the app layer's files in the image.
    if (const char* root = std::getenv("TARNWICK_RYX_APPROOT")) {
        std::ifstream marker(std::string(root) + "/marker.txt");
        std::string line;
        std::getline(marker, line);
        std::cout << "marker=[" << line << "]\n";
    }

    std::string input;
    std::getline(std::cin, input);
    std::cout << "stdin=[" << input << "]\n";
    std::cerr << "probe writes to stderr\n";
    return 0;
}
