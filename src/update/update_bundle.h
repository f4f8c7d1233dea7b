#pragma once

#include <string>

namespace ryx {

/// What `ryx update` is asked to do.
struct UpdateRequest {
    std::string bundlePath;
    /// A URL or a file; empty: the update URL the bundle's metadata names.
    std::string from;
    /// Say what an update would fetch, change nothing.
    bool checkOnly = false;
};

/// Exit statuses of `ryx update`.
enum UpdateStatus : int {
    kUpdateDone = 0,          ///< updated, already up to date, or --check answered
    kUpdateLocalError = 1,    ///< the bundle or the file beside it cannot be read or written
    kUpdateNoSource = 20,     ///< no --from and no update URL in the bundle
    kUpdateSourceFailed = 21, ///< the URL or file could not be read
    kUpdateNotTrusted = 22,   ///< the new version is not one the old one's publisher made
    kUpdateBadData = 23,      ///< the new bundle's head or a block failed its check
    kUpdateBusy = 24,         ///< another update of the same bundle is running
};

/// Brings the bundle to the new version: fetches the new head, checks it and
/// its publisher against the old bundle, copies every block the old image
/// holds, fetches the rest, checks each block against the new tree, and renames
/// the finished file over the old one. Messages on standard output (the plan,
/// the result) and standard error (one line for a failure). Returns the status.
int updateBundle(const UpdateRequest& request);

/// The key of the metadata document that names the update URL.
inline constexpr const char* kUpdateUrlKey = "updateUrl";

}  // namespace ryx
