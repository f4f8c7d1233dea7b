#pragma once

#include <string>

#include "meta/meta_info.h"

namespace ryx {

/// Parses the meta section text and binds it; throws std::exception-derived errors
/// (nlohmann-json's own, or std::runtime_error for the version).
MetaInfo parseMetaInfo(const std::string& text);

/// Sorted keys, four-space indentation, raw UTF-8, absent optionals omitted.
std::string formatMetaInfo(const MetaInfo& info);

/// formatMetaInfo, a newline, flush, on standard output.
void printMetaInfo(const MetaInfo& info);

}  // namespace ryx
