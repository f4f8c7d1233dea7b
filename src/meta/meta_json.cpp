#include "meta/meta_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "console/console.h"
#include "meta/meta_json_hooks.h"

namespace ryx {

using nlohmann::json;

namespace {

// A required field: the throwing member access reports a non-object enclosing
// value (type error 304) or a missing key (out-of-range error 403).
template <typename T>
void readRequired(const json& object, const char* key, T& field) {
    field = object.at(key).get<T>();
}

// An optional field is absent when there is nothing to read; once present it is
// converted like a required one, so a wrong type is still an error.
template <typename T>
void readOptional(const json& object, const char* key, std::optional<T>& field) {
    field.reset();
    if (!object.is_object()) {
        return;
    }
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) {
        return;
    }
    field = object.at(key).get<T>();
}

// Converts a finite or infinite double to int64 without undefined behaviour:
// truncation toward zero inside the range, saturation outside it, 0 for NaN.
std::int64_t truncateToInt64(double value) {
    constexpr double kTwoPow63 = 9223372036854775808.0;
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= kTwoPow63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -kTwoPow63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// The 64-bit integer field: any JSON number, unsigned values taken as their bit
// pattern, floating-point values truncated.
void readInteger(const json& object, const char* key, std::int64_t& field) {
    const json& value = object.at(key);
    switch (value.type()) {
        case json::value_t::number_integer:
            field = value.get<json::number_integer_t>();
            return;
        case json::value_t::number_unsigned:
            field = static_cast<std::int64_t>(value.get<json::number_unsigned_t>());
            return;
        case json::value_t::number_float:
            field = truncateToInt64(value.get<json::number_float_t>());
            return;
        default:
            throw json::type_error::create(
                302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
}

template <typename T>
void writeOptional(json& object, const char* key, const std::optional<T>& field) {
    if (field) {
        object[key] = *field;
    }
}

}  // namespace

void from_json(const json& value, DeviceNode& node) {
    readOptional(value, "hostPath", node.hostPath);
    readRequired(value, "path", node.path);
}

void to_json(json& out, const DeviceNode& node) {
    out = json::object();
    writeOptional(out, "hostPath", node.hostPath);
    out["path"] = node.path;
}

void from_json(const json& value, ExtImpl& impl) {
    readOptional(value, "deviceNodes", impl.deviceNodes);
    readOptional(value, "env", impl.env);
    readOptional(value, "libs", impl.libs);
}

void to_json(json& out, const ExtImpl& impl) {
    out = json::object();
    writeOptional(out, "deviceNodes", impl.deviceNodes);
    writeOptional(out, "env", impl.env);
    writeOptional(out, "libs", impl.libs);
}

void from_json(const json& value, PackageExtension& extension) {
    readOptional(value, "allow_env", extension.allow_env);
    readRequired(value, "directory", extension.directory);
    readRequired(value, "name", extension.name);
    readRequired(value, "version", extension.version);
}

void to_json(json& out, const PackageExtension& extension) {
    out = json::object();
    writeOptional(out, "allow_env", extension.allow_env);
    out["directory"] = extension.directory;
    out["name"] = extension.name;
    out["version"] = extension.version;
}

void from_json(const json& value, BindEntry& entry) {
    readRequired(value, "destination", entry.destination);
    readRequired(value, "source", entry.source);
}

void to_json(json& out, const BindEntry& entry) {
    out = json::object();
    out["destination"] = entry.destination;
    out["source"] = entry.source;
}

void from_json(const json& value, XdgDirectoryPermission& permission) {
    readRequired(value, "allowed", permission.allowed);
    readRequired(value, "dirType", permission.dirType);
}

void to_json(json& out, const XdgDirectoryPermission& permission) {
    out = json::object();
    out["allowed"] = permission.allowed;
    out["dirType"] = permission.dirType;
}

void from_json(const json& value, PackagePermissions& permissions) {
    readOptional(value, "binds", permissions.binds);
    readOptional(value, "innerBinds", permissions.innerBinds);
    readOptional(value, "xdgDirectories", permissions.xdgDirectories);
}

void to_json(json& out, const PackagePermissions& permissions) {
    out = json::object();
    writeOptional(out, "binds", permissions.binds);
    writeOptional(out, "innerBinds", permissions.innerBinds);
    writeOptional(out, "xdgDirectories", permissions.xdgDirectories);
}

void from_json(const json& value, PackageInfo& info) {
    readRequired(value, "arch", info.arch);
    readRequired(value, "base", info.base);
    readRequired(value, "channel", info.channel);
    readOptional(value, "command", info.command);
    readOptional(value, "compatible_version", info.compatible_version);
    readOptional(value, "description", info.description);
    readOptional(value, "ext_impl", info.ext_impl);
    readOptional(value, "extensions", info.extensions);
    readRequired(value, "id", info.id);
    readRequired(value, "kind", info.kind);
    readRequired(value, "module", info.module);
    readRequired(value, "name", info.name);
    readOptional(value, "permissions", info.permissions);
    readOptional(value, "runtime", info.runtime);
    readRequired(value, "schema_version", info.schema_version);
    readInteger(value, "size", info.size);
    readOptional(value, "uuid", info.uuid);
    readRequired(value, "version", info.version);
}

void to_json(json& out, const PackageInfo& info) {
    out = json::object();
    out["arch"] = info.arch;
    out["base"] = info.base;
    out["channel"] = info.channel;
    writeOptional(out, "command", info.command);
    writeOptional(out, "compatible_version", info.compatible_version);
    writeOptional(out, "description", info.description);
    writeOptional(out, "ext_impl", info.ext_impl);
    writeOptional(out, "extensions", info.extensions);
    out["id"] = info.id;
    out["kind"] = info.kind;
    out["module"] = info.module;
    out["name"] = info.name;
    writeOptional(out, "permissions", info.permissions);
    writeOptional(out, "runtime", info.runtime);
    out["schema_version"] = info.schema_version;
    out["size"] = info.size;
    writeOptional(out, "uuid", info.uuid);
    out["version"] = info.version;
}

void from_json(const json& value, MetaLayer& layer) {
    readRequired(value, "info", layer.info);
    readRequired(value, "minified", layer.minified);
}

void to_json(json& out, const MetaLayer& layer) {
    out = json::object();
    out["info"] = layer.info;
    out["minified"] = layer.minified;
}

void from_json(const json& value, MetaSections& sections) {
    readRequired(value, "bundle", sections.bundle);
    readOptional(value, "icon", sections.icon);
}

void to_json(json& out, const MetaSections& sections) {
    out = json::object();
    out["bundle"] = sections.bundle;
    writeOptional(out, "icon", sections.icon);
}

void from_json(const json& value, Version& version) {
    if (value != "1") {
        throw std::runtime_error("Cannot deserialize to enumeration \"Version\"");
    }
    version = Version::V1;
}

void to_json(json& out, const Version& version) {
    switch (version) {
        case Version::V1:
            out = "1";
            return;
    }
    throw std::logic_error("to_json(Version): unknown enumerator");
}

void from_json(const json& value, MetaInfo& info) {
    readRequired(value, "digest", info.digest);
    readRequired(value, "layers", info.layers);
    readOptional(value, "onlyApp", info.onlyApp);
    readRequired(value, "sections", info.sections);
    readRequired(value, "uuid", info.uuid);
    readRequired(value, "version", info.version);
}

void to_json(json& out, const MetaInfo& info) {
    out = json::object();
    out["digest"] = info.digest;
    out["layers"] = info.layers;
    writeOptional(out, "onlyApp", info.onlyApp);
    out["sections"] = info.sections;
    out["uuid"] = info.uuid;
    out["version"] = info.version;
}

MetaInfo parseMetaInfo(const std::string& text) {
    return json::parse(text).get<MetaInfo>();
}

std::string formatMetaInfo(const MetaInfo& info) {
    const json document = info;
    return document.dump(4, ' ', false, json::error_handler_t::strict);
}

void printMetaInfo(const MetaInfo& info) {
    standardOutput << formatMetaInfo(info) << endLine;
}

}  // namespace ryx
