/*
 * Parses the options, then prints the help or version text or builds the bundle; help wins when
 * both are asked for. The exit status is 0 on success, 2 for a UsageError and 1 for other standard
 * exceptions, with the message on standard error.
 */
#include <cstdio>
#include <exception>
#include <iostream>

#include "pack_bundle.h"
#include "pack_options.h"

int main(int argc, char** argv) {
    using namespace ryx::pack;
    try {
        PackOptions options = parsePackOptions(argc, argv);
        if (options.help) {
            std::cout << packUsageText() << std::flush;
            return 0;
        }
        if (options.version) {
            std::cout << packVersionText() << std::flush;
            return 0;
        }
        packBundle(options);
        return 0;
    } catch (const UsageError& error) {
        std::cerr << "ryx-pack: " << error.what() << " (see ryx-pack --help)" << std::endl;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "ryx-pack: " << error.what() << std::endl;
        return 1;
    }
}
