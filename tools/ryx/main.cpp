/*
 * Sends `update` to its own runner with argv shifted by one, and every other command line through
 * the parser to its command; a UsageError from parsing becomes status 2.
 */
#include <iostream>
#include <string_view>

#include "exit_status.h"
#include "ryx_commands.h"
#include "ryx_options.h"
#include "update/update_command.h"

int main(int argc, char** argv) {
    using namespace ryx::cli;
    // `update` has options of its own.
    if (argc >= 2 && std::string_view(argv[1]) == "update") return ryx::runUpdateCommand(argc - 1, argv + 1);
    try {
        return runRyxCommand(parseRyxOptions(argc, argv));
    } catch (const UsageError& error) {
        std::cerr << "ryx: " << error.what() << " (see ryx --help)" << std::endl;
        return kUsage;
    }
}
