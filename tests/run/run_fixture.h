#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/launcher_fixture.h"
#include "support/subprocess.h"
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

/// A test that builds an image tree, packs it into a bundle and runs the bundle
/// (see LauncherFixture for the ground), checking after every run that the
/// default mount point is gone.
class BundleRunTest : public LauncherFixture {
protected:
    static constexpr const char* kAppId = "org.test.app";
    static constexpr const char* kAppModule = "main";

    BundleRunTest() : LauncherFixture("ryx-run") {}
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

    /// Packs the image tree with `meta` (default: runnable, one app layer) into
    /// a bundle file and returns its path.
    std::string pack(const std::optional<std::string>& meta = std::nullopt);

    /// The bundle run with XDG_RUNTIME_DIR set to the test's runtime directory.
    ProcessResult runBundle(const std::string& bundle, const std::vector<std::string>& args,
                            const std::optional<std::string>& input = std::nullopt) const;

    /// The default mount point of the packed bundle.
    std::string mountPoint() const { return defaultMountPoint(); }

    /// After a run has ended: nothing mounted below the temporary directory and
    /// the default mount point removed.
    void expectCleanedUp() const;

private:
    int packCount_ = 0;
};

}  // namespace ryx::test
