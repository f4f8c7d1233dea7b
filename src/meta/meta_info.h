#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ryx {

// The records of the metadata document. Fields carry the names of their JSON
// keys and are declared in ascending key order; optional fields tell absent from
// present-but-empty.

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

struct DeviceNode {
    std::optional<std::string> hostPath;
    std::string path;
};

struct ExtImpl {
    std::optional<std::vector<DeviceNode>> deviceNodes;
    std::optional<StringMap> env;
    std::optional<StringList> libs;
};

struct PackageExtension {
    std::optional<StringMap> allow_env;
    std::string directory;
    std::string name;
    std::string version;
};

struct BindEntry {
    std::string destination;
    std::string source;
};

struct XdgDirectoryPermission {
    bool allowed = false;
    std::string dirType;
};

struct PackagePermissions {
    std::optional<std::vector<BindEntry>> binds;
    std::optional<std::vector<BindEntry>> innerBinds;
    std::optional<std::vector<XdgDirectoryPermission>> xdgDirectories;
};

struct PackageInfo {
    StringList arch;
    std::string base;
    std::string channel;
    std::optional<StringList> command;
    std::optional<std::string> compatible_version;
    std::optional<std::string> description;
    std::optional<ExtImpl> ext_impl;
    std::optional<std::vector<PackageExtension>> extensions;
    std::string id;
    std::string kind;
    std::string module;
    std::string name;
    std::optional<PackagePermissions> permissions;
    std::optional<std::string> runtime;
    std::string schema_version;
    std::int64_t size = 0;
    std::optional<std::string> uuid;
    std::string version;
};

struct MetaLayer {
    PackageInfo info;
    bool minified = false;
};

struct MetaSections {
    std::string bundle;
    std::optional<std::string> icon;
    std::optional<std::string> verity;
};

/// The Merkle tree of the image: its block size and the fs-verity file digest
/// (SHA-256 of the fs-verity descriptor) as digest text.
struct MetaVerity {
    std::int64_t blockSize = 0;
    std::string digest;
};

enum class Version { V1 };

struct MetaInfo {
    std::string digest;
    std::vector<MetaLayer> layers;
    std::optional<bool> onlyApp;
    MetaSections sections;
    std::string uuid;
    std::optional<MetaVerity> verity;
    Version version = Version::V1;
};

/// The application layer: the first layer whose info.kind is exactly "app";
/// nullptr when there is none.
const MetaLayer* findAppLayer(const MetaInfo& info);

}  // namespace ryx
