#include <iostream>

#include "exit_status.h"
#include "ryx_commands.h"
#include "ryx_options.h"

int main(int argc, char** argv) {
    using namespace ryx::cli;
    try {
        return runRyxCommand(parseRyxOptions(argc, argv));
    } catch (const UsageError& error) {
        std::cerr << "ryx: " << error.what() << " (see ryx --help)" << std::endl;
        return kUsage;
    }
}
