#pragma once

// The keys pinned per application id on first use: the text file
// $XDG_DATA_HOME/ryx/trusted (default ~/.local/share/ryx/trusted), mode 0600,
// replaced atomically on every change. Lines starting with '#' are comments;
// every other line is one pin, four fields separated by one tab each:
//
//   <application id> TAB <key fingerprint> TAB <highest sequence seen> TAB <first seen>
//
// The fingerprint is the SHA-256 of the raw Ed25519 public key in hex; the first
// seen time is UTC in the form 2025-01-31T12:00:00Z.

#include <cstdint>
#include <string>
#include <vector>

#include "system/unique_fd.h"

namespace ryx::cli {

struct TrustPin {
    std::string id;
    std::string fingerprint;
    std::uint64_t highestSequence = 0;
    std::string firstSeen;
};

/// The trust file's path from the environment.
std::string trustFilePath();

/// The pins of a trust file that is locked against other writers for the life
/// of this object (a lock on its directory, which is made 0700 when missing).
class TrustStore {
public:
    /// Throws std::runtime_error naming the file: unreadable or malformed.
    /// `create`: make the directory when it is missing (else an absent file is
    /// read as empty and nothing is made).
    TrustStore(const std::string& path, bool create);

    std::vector<TrustPin>& pins() { return pins_; }
    TrustPin* find(const std::string& id);

    /// Writes the pins to a new file beside the old one, syncs it and renames it
    /// over the old one. Throws std::runtime_error.
    void save();

private:
    std::string path_;
    std::string directory_;
    UniqueFd lock_;
    std::vector<TrustPin> pins_;
};

/// The current time in the first-seen form.
std::string utcNow();

}  // namespace ryx::cli
