// `ryx update` alone, for the update tests: argv[1] must be "update".
#include <cstring>

#include "update/update_command.h"

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "update") != 0) return 2;
    return ryx::runUpdateCommand(argc - 1, argv + 1);
}
