#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace ryx::test {

/// One entry of a directory tree to build: a file, a directory or a symbolic link.
struct TreeEntry {
    enum class Kind { File, Directory, Symlink };
    Kind kind = Kind::File;
    std::string content;  ///< file bytes, or the link target
    mode_t mode = 0644;   ///< files and directories

    static TreeEntry file(std::string content, mode_t mode = 0644) { return {Kind::File, std::move(content), mode}; }
    static TreeEntry executable(std::string content) { return file(std::move(content), 0755); }
    static TreeEntry directory(mode_t mode = 0755) { return {Kind::Directory, {}, mode}; }
    static TreeEntry symlink(std::string target) { return {Kind::Symlink, std::move(target), 0777}; }
};

/// Relative path -> entry. Missing parent directories are made with mode 0755.
using Tree = std::map<std::string, TreeEntry>;

/// Builds `tree` below the existing directory `root`. Throws std::runtime_error.
void createTree(const std::string& root, const Tree& tree);

/// The parts of a minimal metadata document that tests vary.
struct MetaSpec {
    std::string uuid;                 ///< empty: a fresh random one, so bundles never share a mount point
    std::string appId = "org.example.app";
    std::string module = "binary";
    std::optional<bool> onlyApp = true;  ///< nullopt leaves the key out
};

/// A minimal valid metadata document with one application layer, as JSON text.
/// It has no `digest` and no `sections`: the packer writes both.
std::string minimalMeta(const MetaSpec& recipe = {});

/// A random UUID text.
std::string randomUuidText();

/// What to pack. Exactly one of `sourceDir`, `tree` and `imagePath` is used, in that
/// order of preference.
struct BundleSpec {
    std::string sourceDir;   ///< an existing directory to pack
    Tree tree;               ///< else: built in `outputPath` + ".root" and packed
    std::string imagePath;   ///< else: a ready image file
    std::string metaJson;    ///< empty: minimalMeta()
    bool align = true;       ///< false: --no-align
    std::string compress;    ///< empty: the packer's default
    std::string launcher;    ///< empty: the launcher of this build
    std::string outputPath;  ///< required
    std::vector<std::string> extraArguments;
};

/// The packer's argument vector (argv[0] included) for `recipe`. Writes the metadata
/// to `outputPath` + ".meta.json" and builds the tree when one is given.
std::vector<std::string> packerArguments(const BundleSpec& recipe);

/// Runs the packer and returns its result, whatever it is.
ProcessResult runPacker(const BundleSpec& recipe);

/// Runs the packer and returns `outputPath`; throws std::runtime_error with the
/// packer's status and standard error when it fails.
std::string packBundle(const BundleSpec& recipe);

}  // namespace ryx::test
