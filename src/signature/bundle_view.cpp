/*
 * Finds the parts of a bundle that signing and checking work on. The section table leads to the
 * metadata, and the metadata names the image and the optional tree, so the steps must run in this
 * order. The resulting indexes refer to `file.sections` and are also what coveredByOwnDigests
 * hands on to get the ranges the outside digest skips.
 */
#include "signature/bundle_view.h"

#include <exception>

#include "integrity/bundle_format.h"
#include "meta/meta_json.h"
#include "signature/signature_error.h"
#include "signature/signature_section.h"
#include "system/byte_range.h"

namespace ryx {
namespace {

SignatureError notABundle(const std::string& name, const std::string& why) {
    return SignatureError(SignatureFault::NotABundle, "\"" + name + "\" is not a bundle: " + why);
}

}  // namespace

// Indexes are stored only after a section was found, so callers can use `metaIndex` and
// `imageIndex` without a test.
BundleView readBundleView(int fd, const std::string& name) {
    BundleView bundle;
    bundle.file = readBundleSections(fd, name);
    const std::vector<std::size_t> metas = sectionsNamed(bundle.file, kMetaSectionName);
    if (metas.empty()) throw notABundle(name, "it has no " + std::string(kMetaSectionName) + " section");
    bundle.metaIndex = metas.front();
    const Elf64_Shdr& meta = bundle.file.sections[bundle.metaIndex];
    // Checked before readRange, which allocates the full size it is given.
    if (meta.sh_type == SHT_NOBITS || !rangeFits(meta.sh_offset, meta.sh_size, bundle.file.fileSize))
        throw notABundle(name, "its metadata lies outside the file");
    const std::vector<std::uint8_t> metaBytes = readRange(fd, meta.sh_offset, meta.sh_size, "the metadata of \"" + name + "\"");
    bundle.metaText.assign(metaBytes.begin(), metaBytes.end());
    try {
        bundle.info = parseMetaInfo(bundle.metaText);
    } catch (const std::exception& error) {
        // Turns a parser error into NotABundle, so callers deal with one kind of exception for
        // unreadable metadata.
        throw notABundle(name, std::string("its metadata cannot be read: ") + error.what());
    }
    // Needs the parsed `info`. The null test here is what lets signing use `app` without one.
    bundle.app = findAppLayer(bundle.info);
    if (bundle.app == nullptr) throw notABundle(name, "its metadata has no application layer");

    const std::vector<std::size_t> images = sectionsNamed(bundle.file, bundle.info.sections.bundle);
    if (images.empty()) throw notABundle(name, "it has no image section " + bundle.info.sections.bundle);
    bundle.imageIndex = images.front();
    // A tree is optional, but once the metadata names one it must be present; otherwise
    // `treeIndex` stays empty.
    if (bundle.info.sections.verity) {
        const std::vector<std::size_t> trees = sectionsNamed(bundle.file, *bundle.info.sections.verity);
        if (trees.empty()) throw notABundle(name, "it has no tree section " + *bundle.info.sections.verity);
        bundle.treeIndex = trees.front();
    }
    const std::vector<std::size_t> signatures = sectionsNamed(bundle.file, kPublisherSignatureSectionName);
    // Stricter than for the other sections, where the first match is taken: with two signatures it
    // would be unclear which one counts.
    if (signatures.size() > 1) {
        throw SignatureError(SignatureFault::BadSection, "\"" + name + "\" has " + std::to_string(signatures.size()) +
                                                             " signature sections; a bundle has at most one");
    }
    if (!signatures.empty()) bundle.signatureIndex = signatures.front();
    return bundle;
}

// The signature section is included because a digest cannot cover the bytes it is stored in. The
// order of the indexes does not matter, since excludedRanges sorts by offset.
std::vector<FileRange> coveredByOwnDigests(const BundleView& bundle, const std::string& name) {
    std::vector<std::size_t> indexes = {bundle.imageIndex, bundle.metaIndex};
    if (bundle.treeIndex) indexes.push_back(*bundle.treeIndex);
    if (bundle.signatureIndex) indexes.push_back(*bundle.signatureIndex);
    return excludedRanges(bundle.file, indexes, name);
}

}  // namespace ryx
