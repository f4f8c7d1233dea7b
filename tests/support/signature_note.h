#pragma once

#include <string>
#include <string_view>

namespace ryx::test {

/// SHA-256 digest text of `bytes`, computed with the project's own Sha256.
std::string digestOf(std::string_view bytes);

/// The 92-byte signature note that names the meta section and carries its digest text.
std::string signatureNote(std::string_view digestText);

}  // namespace ryx::test
