#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ryx {

/// The directories of a PATH-style list in order, as execlp reads it: every piece
/// between colons, an empty piece (the working directory) included, also after a
/// trailing colon. "/bin:/usr/bin" for an unset PATH (nullptr).
std::vector<std::string> searchPathDirectories(const char* list);

}  // namespace ryx
