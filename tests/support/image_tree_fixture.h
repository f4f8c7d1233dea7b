#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/bundle_run_fixture.h"
#include "support/test_files.h"

namespace ryx::test {

/// One layer of the metadata, reduced to the three fields the launcher reads.
struct LayerSpec {
    std::string kind;
    std::string id;
    std::string module;
};

/// A metadata document for ryx-pack: the given layers and onlyApp (absent when
/// empty), every other required field with a plain value.
std::string metaDocument(const std::vector<LayerSpec>& layers, std::optional<bool> onlyApp,
                         const std::string& uuid);

/// Bundle runs (see BundleRunFixture) of an image that the test writes file by
/// file into a directory, then packs.
class ImageTreeFixture : public BundleRunFixture {
protected:
    static constexpr const char* kAppId = "org.test.app";
    static constexpr const char* kAppModule = "main";

    void SetUp() override;

    /// Path inside the image tree that the next pack() packs.
    std::string image(const std::string& relative) const { return temp("image/" + relative); }

    void writeImageFile(const std::string& relative, const std::string& content,
                        mode_t mode = 0644) const;
    void makeImageDirectory(const std::string& relative, mode_t mode = 0755) const;
    void makeImageSymlink(const std::string& relative, const std::string& target) const;
    /// A shell script as the image's loader.
    void writeLoaderScript(const std::string& body) const;
    /// The application layer's files directory with a marker file.
    void addAppFiles(const std::string& id = kAppId, const std::string& module = kAppModule) const;

    /// Packs the image tree with `meta` (default: runnable, one app layer) and
    /// `packerArguments` into a bundle file and returns its path. (It stands in
    /// for the fixture's pack() of the fixed test image.)
    std::string pack(const std::optional<std::string>& meta = std::nullopt,
                     const std::vector<std::string>& packerArguments = {});

    /// The default mount point of the packed bundle.
    std::string mountPoint() const { return defaultMountPoint(); }
};

}  // namespace ryx::test
