#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ryx {

/// "fusermount" followed by nothing but decimal digits ("fusermount", "fusermount3").
bool isFusermountName(std::string_view name);

/// Searches the PATH directories, in order, for an entry with a fusermount name
/// that is owned by root and set-user-ID (following symbolic links). Reports
/// unreadable directories, failed status queries and passed-over entries on
/// standard error unless `quiet`. Empty when PATH is unset or nothing qualifies.
std::optional<std::string> findFusermountHelper(bool quiet = false);

/// The helpers an unmount tries, in order: "fusermount" and "fusermount3" in
/// each PATH directory (an empty one is the working directory), as execvp looks;
/// with `mountedWith`, FUSERMOUNT_PROG first when set (the image server's, the
/// helper its mount was made with).
std::vector<std::string> unmountHelpers(bool mountedWith);

}  // namespace ryx
