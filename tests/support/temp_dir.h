#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ryx::test {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when
/// the owner goes away.
class TempDir {
public:
    explicit TempDir(std::string_view stem = "ryx-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    /// `path()` + "/" + `relative`.
    std::string file(std::string_view relative) const;

private:
    std::string path_;
};

/// Names of the entries of a directory ("." and ".." left out), sorted; empty when
/// it cannot be read.
std::vector<std::string> directoryEntries(const std::string& path);

/// Removes `path` and, when it is a directory, everything below it. Symbolic links
/// are removed, never followed, and the walk does not enter other filesystems
/// (a mount point left inside stays, with its parents). Directories lacking write
/// permission are made writable first. Returns false when anything stayed.
bool removeTree(const std::string& path);

}  // namespace ryx::test
