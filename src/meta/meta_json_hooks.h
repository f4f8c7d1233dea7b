#pragma once

#include <nlohmann/json.hpp>

#include "meta/meta_info.h"

namespace ryx {

// Conversion hooks found by nlohmann-json through argument-dependent lookup, so
// that `json.get<MetaInfo>()` and `nlohmann::json document = info;` work on every
// record. Readers take the fields in ascending key order and stop at the first
// failure; writers omit absent optional fields.

/// Reads a device node; throws nlohmann::json::exception on a missing `path` or a wrong type.
void from_json(const nlohmann::json& value, DeviceNode& node);
/// Writes a device node as an object.
void to_json(nlohmann::json& out, const DeviceNode& node);

/// Reads the extension implementation; all fields are optional.
void from_json(const nlohmann::json& value, ExtImpl& impl);
/// Writes the extension implementation as an object.
void to_json(nlohmann::json& out, const ExtImpl& impl);

/// Reads one package extension.
void from_json(const nlohmann::json& value, PackageExtension& extension);
/// Writes one package extension as an object.
void to_json(nlohmann::json& out, const PackageExtension& extension);

/// Reads one bind entry (used by both `binds` and `innerBinds`).
void from_json(const nlohmann::json& value, BindEntry& entry);
/// Writes one bind entry as an object.
void to_json(nlohmann::json& out, const BindEntry& entry);

/// Reads one XDG directory permission.
void from_json(const nlohmann::json& value, XdgDirectoryPermission& permission);
/// Writes one XDG directory permission as an object.
void to_json(nlohmann::json& out, const XdgDirectoryPermission& permission);

/// Reads the package permissions; all fields are optional.
void from_json(const nlohmann::json& value, PackagePermissions& permissions);
/// Writes the package permissions as an object.
void to_json(nlohmann::json& out, const PackagePermissions& permissions);

/// Reads the package description of a layer, `size` included.
void from_json(const nlohmann::json& value, PackageInfo& info);
/// Writes the package description of a layer as an object.
void to_json(nlohmann::json& out, const PackageInfo& info);

/// Reads one layer.
void from_json(const nlohmann::json& value, MetaLayer& layer);
/// Writes one layer as an object.
void to_json(nlohmann::json& out, const MetaLayer& layer);

/// Reads the section names.
void from_json(const nlohmann::json& value, MetaSections& sections);
/// Writes the section names as an object.
void to_json(nlohmann::json& out, const MetaSections& sections);

/// Reads the verity record (blockSize as a 64-bit integer, digest as a string).
void from_json(const nlohmann::json& value, MetaVerity& verity);
/// Writes the verity record as an object.
void to_json(nlohmann::json& out, const MetaVerity& verity);

/// Accepts only a value equal to the JSON string "1"; anything else throws
/// std::runtime_error("Cannot deserialize to enumeration \"Version\"").
void from_json(const nlohmann::json& value, Version& version);
/// Writes `V1` as the string "1".
void to_json(nlohmann::json& out, const Version& version);

/// Reads the whole metadata document.
void from_json(const nlohmann::json& value, MetaInfo& info);
/// Writes the whole metadata document as an object.
void to_json(nlohmann::json& out, const MetaInfo& info);

}  // namespace ryx
