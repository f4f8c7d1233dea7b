/*
 * Converts the bundle metadata between JSON text and the MetaInfo records, in both directions from
 * one field list per record. parseMetaInfo parses the text and asks the library for a MetaInfo;
 * the library calls from_json, which runs fieldsOf with a FieldReader, and nested records repeat
 * that path one level down. formatMetaInfo goes the other way through to_json and a FieldWriter. A
 * key added to a fieldsOf is therefore both read and written. Errors leave as exceptions.
 */
#include "meta/meta_json.h"

#include <cmath>
#include <concepts>
#include <type_traits>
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
    // A parent that is no object counts as having no members. An ext_impl of 5 thus reads as a
    // present ExtImpl with its fields absent, without an error, because that record has no
    // required key.
    if (!object.is_object()) {
        return;
    }
    const auto member = object.find(key);
    // An explicit null is the same as a missing key, whereas an empty list or string is present
    // and gets a value.
    if (member == object.end() || member->is_null()) {
        return;
    }
    field = object.at(key).get<T>();
}

// Converts a finite or infinite double to int64 without undefined behaviour:
// truncation toward zero inside the range, saturation outside it, 0 for NaN.
std::int64_t truncateToInt64(double value) {
    // Two to the 63rd is exact as a double; the largest int64, one less, is not and would round up
    // to it. Hence the upper test includes the bound, while the lower one is strict: the minimum
    // converts exactly.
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
    // In range by now, so the cast is defined: 4096.9 gives 4096 and -1.5 gives -1.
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
            // The parser stores integers without a minus sign as unsigned, so an ordinary size
            // such as 4096 comes this way and keeps its value; 18446744073709551615 becomes -1.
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
    // An absent field adds no key, not even a null; a present but empty list is still written as
    // [].
    if (field) {
        object[key] = *field;
    }
}

/// Reads the fields of a record from a JSON object.
struct FieldReader {
    const json& value;
    template <typename T>
    void required(const char* key, T& field) { readRequired(value, key, field); }
    template <typename T>
    void optional(const char* key, std::optional<T>& field) { readOptional(value, key, field); }
    // Kept apart from required, whose library conversion casts a floating-point number without a
    // range check.
    void integer(const char* key, std::int64_t& field) { readInteger(value, key, field); }
};

/// Writes the fields of a record into a JSON object; absent optional fields
/// are left out.
struct FieldWriter {
    // Already an object when the writer is made, so a record with no field present is written as
    // {} and not as null.
    json& out;
    template <typename T>
    void required(const char* key, const T& field) { out[key] = field; }
    template <typename T>
    void optional(const char* key, const std::optional<T>& field) { writeOptional(out, key, field); }
    void integer(const char* key, std::int64_t field) { out[key] = field; }
};

/// `T` is `Record`, or `Record` read-only: one field list serves the reader
/// and the writer.
template <typename T, typename Record>
concept IsRecord = std::same_as<std::remove_const_t<T>, Record>;

}  // namespace

// Each record's keys are spelled once, in fieldsOf; from_json and to_json walk
// that list with a FieldReader or a FieldWriter.
#define RYX_JSON_BY_FIELDS(Record)                              \
    void from_json(const json& value, Record& record) {         \
        FieldReader reader{value};                              \
        fieldsOf(reader, record);                               \
    }                                                           \
    void to_json(json& out, const Record& record) {             \
        out = json::object();                                   \
        FieldWriter writer{out};                                \
        fieldsOf(writer, record);                               \
    }

// T is deduced as DeviceNode for reading and const DeviceNode for writing. The constraint keeps
// this overload from matching other records, which the parameter types alone would allow.
template <class Fields, class T>
    requires IsRecord<T, DeviceNode>
void fieldsOf(Fields& fields, T& node) {
    fields.optional("hostPath", node.hostPath);
    fields.required("path", node.path);
}
// Has to follow the fieldsOf above: the generated functions are not templates, so they see only
// overloads declared before them.
RYX_JSON_BY_FIELDS(DeviceNode)

template <class Fields, class T>
    requires IsRecord<T, ExtImpl>
void fieldsOf(Fields& fields, T& impl) {
    fields.optional("deviceNodes", impl.deviceNodes);
    fields.optional("env", impl.env);
    fields.optional("libs", impl.libs);
}
RYX_JSON_BY_FIELDS(ExtImpl)

template <class Fields, class T>
    requires IsRecord<T, PackageExtension>
void fieldsOf(Fields& fields, T& extension) {
    fields.optional("allow_env", extension.allow_env);
    fields.required("directory", extension.directory);
    fields.required("name", extension.name);
    fields.required("version", extension.version);
}
RYX_JSON_BY_FIELDS(PackageExtension)

template <class Fields, class T>
    requires IsRecord<T, BindEntry>
void fieldsOf(Fields& fields, T& entry) {
    fields.required("destination", entry.destination);
    fields.required("source", entry.source);
}
RYX_JSON_BY_FIELDS(BindEntry)

template <class Fields, class T>
    requires IsRecord<T, XdgDirectoryPermission>
void fieldsOf(Fields& fields, T& permission) {
    fields.required("allowed", permission.allowed);
    fields.required("dirType", permission.dirType);
}
RYX_JSON_BY_FIELDS(XdgDirectoryPermission)

template <class Fields, class T>
    requires IsRecord<T, PackagePermissions>
void fieldsOf(Fields& fields, T& permissions) {
    fields.optional("binds", permissions.binds);
    fields.optional("innerBinds", permissions.innerBinds);
    fields.optional("xdgDirectories", permissions.xdgDirectories);
}
RYX_JSON_BY_FIELDS(PackagePermissions)

template <class Fields, class T>
    requires IsRecord<T, PackageInfo>
void fieldsOf(Fields& fields, T& info) {
    fields.required("arch", info.arch);
    fields.required("base", info.base);
    fields.required("channel", info.channel);
    fields.optional("command", info.command);
    fields.optional("compatible_version", info.compatible_version);
    fields.optional("description", info.description);
    fields.optional("ext_impl", info.ext_impl);
    fields.optional("extensions", info.extensions);
    fields.required("id", info.id);
    fields.required("kind", info.kind);
    fields.required("module", info.module);
    fields.required("name", info.name);
    fields.optional("permissions", info.permissions);
    fields.optional("runtime", info.runtime);
    fields.required("schema_version", info.schema_version);
    // Goes through integer, so 1e3 is accepted as 1000, and a floating-point number beyond the
    // int64 range is clamped instead of rejected.
    fields.integer("size", info.size);
    fields.optional("uuid", info.uuid);
    fields.required("version", info.version);
}
RYX_JSON_BY_FIELDS(PackageInfo)

template <class Fields, class T>
    requires IsRecord<T, MetaLayer>
void fieldsOf(Fields& fields, T& layer) {
    fields.required("info", layer.info);
    fields.required("minified", layer.minified);
}
RYX_JSON_BY_FIELDS(MetaLayer)

template <class Fields, class T>
    requires IsRecord<T, MetaSections>
void fieldsOf(Fields& fields, T& sections) {
    fields.required("bundle", sections.bundle);
    fields.optional("icon", sections.icon);
    fields.optional("verity", sections.verity);
}
RYX_JSON_BY_FIELDS(MetaSections)

template <class Fields, class T>
    requires IsRecord<T, MetaVerity>
void fieldsOf(Fields& fields, T& verity) {
    fields.integer("blockSize", verity.blockSize);
    fields.required("digest", verity.digest);
}
RYX_JSON_BY_FIELDS(MetaVerity)

void from_json(const json& value, Version& version) {
    // The comparison is with a JSON string, so the number 1 is refused as well as "2".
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
    // Reached only by a value that matches no enumerator; without a default above, compilers can
    // warn about an enumerator that has no case.
    throw std::logic_error("to_json(Version): unknown enumerator");
}

template <class Fields, class T>
    requires IsRecord<T, MetaInfo>
void fieldsOf(Fields& fields, T& info) {
    fields.required("digest", info.digest);
    fields.required("layers", info.layers);
    fields.optional("onlyApp", info.onlyApp);
    fields.required("sections", info.sections);
    fields.required("uuid", info.uuid);
    fields.optional("verity", info.verity);
    // Read last, so a document that also has a fault in an earlier field reports that fault and
    // not its version.
    fields.required("version", info.version);
}
RYX_JSON_BY_FIELDS(MetaInfo)

#undef RYX_JSON_BY_FIELDS

MetaInfo parseMetaInfo(const std::string& text) {
    // Malformed text throws before any binding starts. Unknown keys are ignored, so formatting the
    // result again does not bring them back.
    return json::parse(text).get<MetaInfo>();
}

std::string formatMetaInfo(const MetaInfo& info) {
    const json document = info;
    // Strict handling throws on a string that is not valid UTF-8 instead of replacing bytes.
    return document.dump(4, ' ', false, json::error_handler_t::strict);
}

void printMetaInfo(const MetaInfo& info) {
    // The text is complete before any of it is written, so a formatting error prints nothing.
    // Write errors are not returned; launcherMain looks at the stream's status afterwards.
    standardOutput << formatMetaInfo(info) << endLine;
}

}  // namespace ryx
