/*
 * Makes bundles for tests by turning a recipe into files on disk and a run of the packer.
 * packBundle calls runPacker, which calls packerArguments, and that last step already writes the
 * metadata and, for a recipe with a tree, the source directory. All of it is named after the
 * recipe's output path, so bundles made side by side need different ones. Failures are thrown as
 * std::runtime_error, except that runPacker hands back the packer's own status.
 */
#include "support/bundle_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/elf_writer.h"
#include "support/test_paths.h"

namespace ryx::test {
namespace {

// Tries the directory itself first and makes parents only on ENOENT, going up until one can be
// made: for a/b/c that is a/b, then a. Parents made this way get 0755, the mode asked for goes to
// the last level alone. A directory that already exists is accepted with the mode it has.
void makeDirectories(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0) {
        chmod(path.c_str(), mode);  // the umask does not get a say
        return;
    }
    // Kept at once, since the calls that follow overwrite errno.
    int error = errno;
    if (error == ENOENT) {
        auto slash = path.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            makeDirectories(path.substr(0, slash), 0755);
            if (mkdir(path.c_str(), mode) == 0) {
                chmod(path.c_str(), mode);
                return;
            }
            error = errno;
        }
    }
    // lstat does not follow links, so a symbolic link to a directory is refused like a file.
    struct stat status {};
    if (error == EEXIST && lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
    throw std::runtime_error("mkdir " + path + ": " + std::strerror(error));
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

void createTree(const std::string& root, const Tree& tree) {
    // The map's order puts every parent before its children.
    for (const auto& [relative, entry] : tree) {
        const std::string path = root + "/" + relative;
        if (entry.kind == TreeEntry::Kind::Directory) {
            // The mode applies before the children are made, so without root a directory its owner
            // cannot write fails on its first child. A directory reached here after it was made as
            // somebody's parent would keep 0755, hence the need for the order.
            makeDirectories(path, entry.mode);
            continue;
        }
        makeDirectories(parentOf(path), 0755);
        if (entry.kind == TreeEntry::Kind::Symlink) {
            // The content is the link's target, stored as it is, so it may be relative or
            // dangling. A name already present makes this throw.
            if (symlink(entry.content.c_str(), path.c_str()) != 0) {
                int error = errno;
                throw std::runtime_error("symlink " + path + ": " + std::strerror(error));
            }
            continue;
        }
        writeFile(path, entry.content);
        // Sets the exact mode whatever the umask left when the file was written.
        if (chmod(path.c_str(), entry.mode) != 0) {
            int error = errno;
            throw std::runtime_error("chmod " + path + ": " + std::strerror(error));
        }
    }
}

// The kernel gives a new value at each read. The line break at its end has to go, as the text is
// used as a JSON value.
std::string randomUuidText() {
    std::string text = readFile("/proc/sys/kernel/random/uuid");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string minimalMeta(const MetaSpec& recipe) {
    nlohmann::json info = {
        {"arch", {"x86_64"}},
        {"base", "org.example.base/1.0"},
        {"channel", "main"},
        {"id", recipe.appId},
        {"kind", "app"},
        {"module", recipe.module},
        {"name", "Example"},
        {"schema_version", "1.0"},
        {"size", 0},
        {"version", "1.0.0"},
    };
    // Without a uuid in the recipe each call makes up another one, so a test that compares uuids
    // must set it. onlyApp is written only when it is set, which lets a test have the key absent.
    nlohmann::json document = {
        {"layers", nlohmann::json::array({{{"info", info}, {"minified", false}}})},
        {"uuid", recipe.uuid.empty() ? randomUuidText() : recipe.uuid},
        {"version", "1"},
    };
    if (recipe.onlyApp) document["onlyApp"] = *recipe.onlyApp;
    return document.dump(4) + "\n";
}

// Not a pure function: for an output path /t/a it writes /t/a.meta.json and, for a tree, fills
// /t/a.root. The first argument is the program's name, as argv[0].
std::vector<std::string> packerArguments(const BundleSpec& recipe) {
    if (recipe.outputPath.empty()) throw std::runtime_error("BundleSpec.outputPath is empty");
    const std::string metaPath = recipe.outputPath + ".meta.json";
    writeFile(metaPath, recipe.metaJson.empty() ? minimalMeta() : recipe.metaJson);

    std::vector<std::string> args = {"ryx-pack", "--meta=" + metaPath, "-o", recipe.outputPath};
    // The first source given wins: directory, then tree, then image. An empty tree counts as none.
    if (!recipe.sourceDir.empty()) {
        args.push_back("--dir=" + recipe.sourceDir);
    } else if (!recipe.tree.empty()) {
        const std::string root = recipe.outputPath + ".root";
        // A root left by an earlier call is used again with its old files still in it, so each
        // tree needs its own output path.
        makeDirectories(root, 0755);
        createTree(root, recipe.tree);
        args.push_back("--dir=" + root);
    } else if (!recipe.imagePath.empty()) {
        args.push_back("--image=" + recipe.imagePath);
    } else {
        throw std::runtime_error("BundleSpec names no source directory, tree or image");
    }
    args.push_back("--launcher=" + (recipe.launcher.empty() ? launcherPath() : recipe.launcher));
    if (!recipe.align) args.push_back("--no-align");
    if (!recipe.compress.empty()) args.push_back("--compress=" + recipe.compress);
    args.insert(args.end(), recipe.extraArguments.begin(), recipe.extraArguments.end());
    return args;
}

// Does not look at the status, so that tests can check how the packer fails.
ProcessResult runPacker(const BundleSpec& recipe) {
    ProcessSpec process;
    process.program = packerPath();
    process.args = packerArguments(recipe);
    return runProcess(process);
}

// For tests that need a finished bundle: a non-zero status throws with the packer's error text.
std::string packBundle(const BundleSpec& recipe) {
    ProcessResult result = runPacker(recipe);
    if (result.status != 0)
        throw std::runtime_error("ryx-pack failed with status " + std::to_string(result.status) + ": " + result.err);
    return recipe.outputPath;
}

}  // namespace ryx::test
