/*
 * Builds an image tree in a temporary directory, packs it into bundles, runs them and checks that
 * no mount or process stays behind. SetUp must come first, since the tree, the bundles and the
 * runtime directory all lie below the directory it makes. The write and make helpers then fill the
 * tree, pack turns its present state into a bundle, and expectCleanedUp is for after a run has
 * ended.
 */
#include "run_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/bundle_fixture.h"

namespace ryx::test {

namespace fs = std::filesystem;

// Makes missing parent directories and replaces an existing file. A failed assertion returns from
// this function only; the caller goes on.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << "write " << path;
    }
    // Set after the content is written, so a read-only mode such as 0444 does not get in the way,
    // and by chmod because the umask would cut a mode given at creation.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << "chmod " << path;
}

std::string metaDocument(const std::vector<LayerSpec>& layers, std::optional<bool> onlyApp,
                         const std::string& uuid) {
    // A braced list of name and value pairs becomes a JSON object, hence the double braces for
    // "sections"; a single pair would become an array of two strings. The explicit array() keeps
    // "layers" an array even when no layer is given.
    nlohmann::json document = {
        {"version", "1"},
        {"uuid", uuid},
        {"sections", {{"bundle", "tarnwick.bundle"}}},
        {"layers", nlohmann::json::array()},
    };
    // Tests whether a value is present, not what it is: an onlyApp of false is still written, as
    // false.
    if (onlyApp) {
        document["onlyApp"] = *onlyApp;
    }
    for (const LayerSpec& layer : layers) {
        document["layers"].push_back({
            {"minified", false},
            {"info",
             {{"arch", {"x86_64"}},
              {"base", ""},
              {"channel", "main"},
              {"id", layer.id},
              {"kind", layer.kind},
              {"module", layer.module},
              {"name", "test"},
              {"schema_version", "1.0"},
              {"size", 0},
              {"version", "1.0"}}},
        });
    }
    return document.dump(4);
}

void BundleRunTest::SetUp() {
    requireFuse();
    tempOwner_.emplace("ryx-run");
    // The kernel lists mounts by resolved path, so the directory is resolved before mounts are
    // looked up below it.
    tempDir_ = fs::canonical(tempOwner_->path()).string();
    cleanup_.emplace(std::vector<std::string>{tempDir_});
    runtimeDir_ = temp("runtime");
    fs::create_directories(runtimeDir_);
    // The XDG base directory specification asks for a runtime directory that only its owner can
    // access, mode 0700.
    fs::permissions(runtimeDir_, fs::perms::owner_all);
    fs::create_directories(temp("image"));
}

void BundleRunTest::TearDown() {
    // Still empty when SetUp ended before it had a directory; there is nothing to check then.
    if (tempDir_.empty()) {
        return;
    }
    for (const MountEntry& left : mountsUnder(tempDir_)) {
        ADD_FAILURE() << "left mounted: " << left.target;
    }
    // Detach and kill what a failed run left before the directory goes.
    cleanup_.reset();
    tempOwner_.reset();
}

void BundleRunTest::writeImageFile(const std::string& relative, const std::string& content,
                                   mode_t mode) const {
    writeFile(image(relative), content, mode);
}

void BundleRunTest::makeImageDirectory(const std::string& relative, mode_t mode) const {
    fs::create_directories(image(relative));
    // Only the last directory gets the mode, not the parents made on the way. Fill a directory
    // before closing it with a mode such as 0555, or an ordinary user can no longer write into it.
    ASSERT_EQ(::chmod(image(relative).c_str(), mode), 0);
}

void BundleRunTest::makeImageSymlink(const std::string& relative,
                                     const std::string& target) const {
    fs::create_directories(fs::path(image(relative)).parent_path());
    // The target is stored as given and need not exist. An entry already at this path makes the
    // call throw, unlike writeImageFile, which replaces.
    fs::create_symlink(target, image(relative));
}

void BundleRunTest::writeLoaderScript(const std::string& body) const {
    writeImageFile("loader", "#!/bin/sh\n" + body + "\n", 0755);
}

void BundleRunTest::addAppFiles(const std::string& id, const std::string& module) const {
    writeImageFile("layers/" + id + "/" + module + "/files/marker.txt", "app files\n");
}

std::string BundleRunTest::pack(const std::optional<std::string>& meta) {
    // Gives each bundle a file of its own, from bundle-1.ryx on, so earlier ones stay usable. The
    // image tree is not emptied in between: a later bundle also holds what was written for an
    // earlier one.
    ++packCount_;
    BundleSpec recipe;
    recipe.sourceDir = temp("image");
    recipe.metaJson = meta.value_or(metaDocument({{"app", kAppId, kAppModule}}, true, uuid_));
    recipe.outputPath = temp("bundle-" + std::to_string(packCount_) + ".ryx");
    return packBundle(recipe);
}

ProcessSpec BundleRunTest::bundleSpec(const std::string& bundle,
                                      const std::vector<std::string>& args) const {
    ProcessSpec recipe;
    recipe.program = bundle;
    recipe.args.push_back(bundle);
    recipe.args.insert(recipe.args.end(), args.begin(), args.end());
    // Keeps the runtime directory below tempDir_, where expectCleanedUp looks for mounts.
    recipe.env["XDG_RUNTIME_DIR"] = runtimeDir_;
    return recipe;
}

ProcessResult BundleRunTest::runBundle(const std::string& bundle,
                                       const std::vector<std::string>& args,
                                       const std::optional<std::string>& input) const {
    ProcessSpec recipe = bundleSpec(bundle, args);
    recipe.input = input;
    return runProcess(recipe);
}

void BundleRunTest::expectCleanedUp() const {
    for (const MountEntry& left : mountsUnder(tempDir_)) {
        ADD_FAILURE() << "still mounted: " << left.target;
    }
    struct stat status {};
    // lstat does not follow links, so even a dangling symlink at this path counts as left.
    EXPECT_NE(::lstat(mountPoint().c_str(), &status), 0) << "mount point left: " << mountPoint();
    EXPECT_TRUE(waitForProcessesUnder(tempDir_).empty())
        << "an image server or launcher is still running";
}

}  // namespace ryx::test
