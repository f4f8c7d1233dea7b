#pragma once

// The exit statuses of `ryx`, listed in `ryx --help` and README.

namespace ryx::cli {

enum ExitStatus : int {
    kTrusted = 0,           ///< success; `verify`: the bundle is trusted
    kFailure = 1,           ///< reading or writing a file failed, a malformed trust file
    kUsage = 2,             ///< a command line ryx cannot act on
    kUnsigned = 3,          ///< `verify`: an unsigned bundle of an id that is not pinned
    kOtherKey = 4,          ///< `verify`: signed by another key than the pinned or given one
    kRollback = 5,          ///< `verify`: a sequence lower than the highest seen for the id
    kUnsignedPinned = 6,    ///< `verify`: an unsigned bundle of a pinned id
    kMismatch = 7,          ///< `verify`: the bundle does not match its signature
    kNotABundle = 8,        ///< not a bundle, or one that cannot be signed as laid out
    kBadSection = 9,        ///< a truncated, duplicated or malformed signature section
    kUnknownFormat = 10,    ///< a statement or signature section of an unknown format
    kKeyUnreadable = 11,    ///< a key file that is missing or cannot be read
    kKeyWrongType = 12,     ///< a key file without a key of the needed kind
    kKeyExposed = 13,       ///< a private key that other users may read
    kRefused = 14,          ///< `sign`: the bundle cannot be signed as asked; `trust forget`: no such pin
};

}  // namespace ryx::cli
