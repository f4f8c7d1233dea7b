#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "bundle/opened_bundle.h"
#include "image/image_reader.h"

namespace ryx {

/// The run's own directory for the mount inside a namespace: made by the run
/// ("" when it cannot be made, said) and removed by it.
struct PrivateMountDirectory {
    std::function<std::string()> make;
    std::function<void()> remove;
};

/// How the mount of a run went.
struct RunMount {
    /// 0 when mounted at mountPoint, or when the image is to be extracted
    /// (extract); otherwise the run's exit status, said.
    int status = 0;
    std::filesystem::path mountPoint;
    /// The shared mount of another run's server was joined.
    bool joined = false;
    /// No way of mounting worked, while the image reads: the run extracts
    /// `image`, open and readable, and says `reason`.
    bool extract = false;
    ImageHandle image;
    std::string reason;
};

/// The mount of a run: the shared mount first, with nothing looked into before
/// it fails. When the driver fails, the image is opened in this process and its
/// root read (an image that cannot be read ends the run: no other way would do
/// better, and the driver child has named a failing block already); then the
/// mount inside a namespace of the run's own on `directory`, when /dev/fuse
/// opens; else the image is left to extract. The server of a shared mount made
/// here saves its start profile at `recordStartTo` when that is set.
RunMount mountForRun(const OpenedBundle& bundle, const PrivateMountDirectory& directory,
                     const std::string& recordStartTo);

}  // namespace ryx
