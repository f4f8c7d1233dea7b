/*
 * Process entry point: launcherMain's return value becomes the exit status.
 */
#include "launcher/launcher_main.h"

int main(int argc, char** argv) { return ryx::launcherMain(argc, argv); }
