/*
 * Puts the C library's text for an error number behind the caller's own words.
 */
#include "system/system_error.h"

#include <cstring>

namespace ryx {

std::string systemError(const std::string& operation, const std::string& object, int error) {
    return operation + " " + object + ": " + std::strerror(error);
}

}  // namespace ryx
