/*
 * Lets a test build an image directory file by file and pack it into a bundle. SetUp creates the
 * empty "image" directory below the temporary root, the write and make helpers fill it, and pack()
 * hands it to packInto together with a metadata document. The helpers must therefore run before
 * pack().
 */
#include "support/image_tree_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/test_files.h"

namespace ryx::test {

namespace fs = std::filesystem;

std::string metaDocument(const std::vector<LayerSpec>& layers, std::optional<bool> onlyApp,
                         const std::string& uuid) {
    nlohmann::json document = {
        {"version", "1"},
        {"uuid", uuid},
        {"sections", {{"bundle", "tarnwick.bundle"}}},
        {"layers", nlohmann::json::array()},
    };
    // An empty optional leaves the key out altogether, which is a different document from one that
    // says false.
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

void ImageTreeFixture::SetUp() {
    BundleRunFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before temp() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(temp("image"));
}

void ImageTreeFixture::writeImageFile(const std::string& relative, const std::string& content,
                                      mode_t mode) const {
    writeFile(image(relative), content, mode);
}

void ImageTreeFixture::makeImageDirectory(const std::string& relative, mode_t mode) const {
    fs::create_directories(image(relative));
    // create_directories applies the umask, so the mode is set explicitly. Only the last directory
    // gets it; parents created on the way keep the default.
    ASSERT_EQ(::chmod(image(relative).c_str(), mode), 0);
}

void ImageTreeFixture::makeImageSymlink(const std::string& relative,
                                        const std::string& target) const {
    fs::create_directories(fs::path(image(relative)).parent_path());
    // The target is stored as given and need not exist. An existing entry at the link's path makes
    // this throw.
    fs::create_symlink(target, image(relative));
}

void ImageTreeFixture::writeLoaderScript(const std::string& body) const {
    writeImageFile("loader", "#!/bin/sh\n" + body + "\n", 0755);
}

void ImageTreeFixture::addAppFiles(const std::string& id, const std::string& module) const {
    writeImageFile("layers/" + id + "/" + module + "/files/marker.txt", "app files\n");
}

std::string ImageTreeFixture::pack(const std::optional<std::string>& meta,
                                   const std::vector<std::string>& packerArguments) {
    BundleSpec recipe;
    recipe.sourceDir = temp("image");
    // The default names the same id and module that addAppFiles() uses by default, and carries
    // uuid(), from which mountPoint() is formed. A test that passes its own metadata has to put
    // uuid() into it for mountPoint() to fit.
    recipe.metaJson = meta.value_or(metaDocument({{"app", kAppId, kAppModule}}, true, uuid()));
    recipe.extraArguments = packerArguments;
    return packInto(std::move(recipe));
}

}  // namespace ryx::test
