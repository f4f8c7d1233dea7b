/*
 * Runs the fsverity program and cuts the 64 hex digits out of the line it prints, throwing when
 * the run or its output is not as expected.
 */
#include "support/fsverity_tool.h"

#include <stdexcept>

#include "support/subprocess.h"

namespace ryx::test {

std::string fsverityDigestOf(const std::string& path, const std::string& treePath, unsigned blockSize) {
    ProcessSpec recipe;
    recipe.program = "/usr/bin/fsverity";
    recipe.args = {"fsverity", "digest", "--hash-alg=sha256", "--block-size=" + std::to_string(blockSize)};
    if (!treePath.empty()) recipe.args.push_back("--out-merkle-tree=" + treePath);
    recipe.args.push_back(path);
    const ProcessResult result = runProcess(recipe);
    // "sha256:<hex> <path>\n"
    const std::string prefix = "sha256:";
    // Valid output holds at least 7 + 64 = 71 characters; without the size check the substr below
    // could hand back a shortened digest.
    if (result.status != 0 || result.out.compare(0, prefix.size(), prefix) != 0 ||
        result.out.size() < prefix.size() + 64) {
        throw std::runtime_error("fsverity digest failed (status " + std::to_string(result.status) +
                                 "): " + result.err + result.out);
    }
    return result.out.substr(prefix.size(), 64);
}

}  // namespace ryx::test
