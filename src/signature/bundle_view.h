#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "meta/meta_info.h"
#include "signature/bundle_sections.h"

namespace ryx {

/// What signing and checking read of a bundle: its sections, its metadata and
/// where the parts that the signature covers by their own digests lie.
struct BundleView {
    BundleSections file;
    std::string metaText;
    MetaInfo info;
    const MetaLayer* app = nullptr;              ///< the application layer (never null)
    std::size_t metaIndex = 0;                   ///< first `tarnwick.meta`, as the launcher reads it
    std::size_t imageIndex = 0;                  ///< first section the metadata names as the image
    std::optional<std::size_t> treeIndex;        ///< first section the metadata names as the tree
    std::optional<std::size_t> signatureIndex;   ///< the one signature section
};

/// Reads a bundle. Throws SignatureError: NotABundle (not ELF, no metadata that
/// the launcher would accept, no application layer, no image), BadSection (more
/// than one signature section), Io.
BundleView readBundleView(int fd, const std::string& name);

/// The image, tree, metadata and signature sections: the bytes that the
/// outside digest leaves out, checked to hold nothing else.
std::vector<FileRange> coveredByOwnDigests(const BundleView& bundle, const std::string& name);

}  // namespace ryx
