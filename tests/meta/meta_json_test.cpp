/*
 * Checks the path from JSON text through parseMetaInfo to a MetaInfo and back to text through
 * formatMetaInfo and printMetaInfo. Two documents with known normalised forms, a minimal one and a
 * rich one read from data files, cover formatting, presence of optional members and round trips.
 * Error tests start from one valid document, change single members through JSON pointers and
 * compare the exact exception text, including which of two errors is reported first. Further tests
 * cover number conversion, the verity record and truncated input.
 */
#include "meta/meta_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "support/test_paths.h"

namespace ryx {
namespace {

using nlohmann::json;

// Shared by the expected minimal text and the documents built to match it, so changing it here
// changes both sides.
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The normal form has its keys in alphabetical order, an indent of four spaces, empty arrays as []
// and no newline after the last brace. Tests of the formatter compare against this byte for byte.
const std::string kMinimalFormatted = std::string(R"json({
    "digest": ")json") + kDigest + R"json(",
    "layers": [],
    "sections": {
        "bundle": "tarnwick.bundle"
    },
    "uuid": "0f6c3a6e-5b7a-4a51-9d8e-2c1f3b4a5d6e",
    "version": "1"
})json";

/// A file of tests/data without its last newline.
std::string dataFile(const std::string& name) {
    std::string text = test::readFile(test::testDataDir() + "/" + name);
    // Removes one newline at most, since the formatter ends its text without one and the
    // comparison is exact. The truncation test also needs the text to end with the closing brace.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Keys out of order, unlisted keys at every level, null and non-object optionals,
// a duplicate key, escapes and non-ASCII text; the packer tests print it from a
// bundle.
const std::string kRichInput = dataFile("rich-metadata.json");
// Both files are read while namespace-scope objects are initialised, before main, so the data
// directory has to be available by then.
const std::string kRichFormatted = dataFile("rich-metadata-printed.json");

// The message of whatever parseMetaInfo throws, or "" when it succeeds.
std::string parseError(const std::string& text) {
    // Lets the tables compare success and failure as plain strings. An exception that is not
    // derived from std::exception would pass through and fail the calling test.
    try {
        parseMetaInfo(text);
    } catch (const std::exception& error) {
        // The return value copies the text into a std::string, which is needed because what()
        // points into the exception and that ends with the handler.
        return error.what();
    }
    return "";
}

// Each text differs from the normal form in one respect, such as blanks, key order, null
// optionals, unlisted keys or escapes. They all describe the same data, so one expected text
// serves for the whole table.
TEST(FormatMetaInfo, EquivalentMinimalDocumentsFormatTheSame) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string digest = kDigest;
    const std::string uuid = "\"0f6c3a6e-5b7a-4a51-9d8e-2c1f3b4a5d6e\"";
    const Case kCases[] = {
        {"compact, in order",
         R"({"digest":")" + digest + R"(","layers":[],"sections":{"bundle":"tarnwick.bundle"},"uuid":)" +
             uuid + R"(,"version":"1"})"},
        {"reversed keys, blanks around",
         "\n\t " R"({ "version" : "1", "uuid" : )" + uuid +
             R"(, "sections" : { "bundle" : "tarnwick.bundle" }, "layers" : [ ], "digest" : ")" + digest +
             "\" }\r\n  "},
        {"null optionals are absent",
         R"({"digest":")" + digest +
             R"(","layers":[],"onlyApp":null,"sections":{"bundle":"tarnwick.bundle","icon":null},"uuid":)" +
             uuid + R"(,"version":"1"})"},
        {"unlisted keys are dropped",
         R"({"a":1,"digest":")" + digest +
             R"(","layers":[],"sections":{"bundle":"tarnwick.bundle","z":[null]},"uuid":)" + uuid +
             R"(,"version":"1","zz":{"onlyApp":true}})"},
        {"escaped text is unescaped",
         R"({"digest":")" + digest + R"(","layers":[],"sections":{"bundle":"tarnwick\u002ebundle"},"uuid":)" +
             uuid + R"(,"version":"\u0031"})"},
        {"the normalised form itself", kMinimalFormatted},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MetaInfo info;
        // The assignment sits inside the macro so that a throw is reported as a failure of this
        // case, while info, declared outside, stays usable for the checks below.
        ASSERT_NO_THROW(info = parseMetaInfo(c.text));
        // Absence is checked on the record as well as in the text: a null onlyApp or icon must
        // leave the optional empty, not holding false or an empty string.
        EXPECT_FALSE(info.onlyApp.has_value());
        EXPECT_FALSE(info.sections.icon.has_value());
        EXPECT_EQ(formatMetaInfo(info), kMinimalFormatted);
    }
}

TEST(FormatMetaInfo, RichDocumentIsNormalised) {
    const MetaInfo info = parseMetaInfo(kRichInput);
    EXPECT_EQ(formatMetaInfo(info), kRichFormatted);
}

// Looks at the parsed record itself, because the formatted text alone would not show how absent
// members are stored. An optional that is present but empty has to stay distinct from one that is
// absent.
TEST(ParseMetaInfo, RichDocumentKeepsPresenceAndOrder) {
    const MetaInfo info = parseMetaInfo(kRichInput);
    ASSERT_TRUE(info.onlyApp.has_value());
    EXPECT_FALSE(*info.onlyApp);
    ASSERT_EQ(info.layers.size(), 3u);

    const PackageInfo& rich = info.layers[0].info;
    EXPECT_EQ(rich.size, 12);
    EXPECT_EQ(rich.base, "main:org.example.base/23.1.0/x86_64");
    // The name is spelled as UTF-8 bytes. The literal is split after \x89 because the following
    // "d" is a hexadecimal digit and would otherwise be taken into the escape.
    EXPECT_EQ(rich.name, "\xc3\x89" "diteur \xe2\x80\x93 \xe7\xb7\xa8\xe9\x9b\x86\xe8\x80\x85");
    // Both levels are asserted before the reference below is formed, since dereferencing an empty
    // optional is undefined.
    ASSERT_TRUE(rich.ext_impl && rich.ext_impl->deviceNodes);
    const std::vector<DeviceNode>& nodes = *rich.ext_impl->deviceNodes;
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].hostPath, std::optional<std::string>("/dev/dri/card0"));
    EXPECT_FALSE(nodes[1].hostPath.has_value());
    EXPECT_FALSE(nodes[2].hostPath.has_value());
    // The list keeps its repeated entry, so libs is a sequence and not a set.
    EXPECT_EQ(*rich.ext_impl->libs, (StringList{"libGL.so.1", "libGL.so.1"}));
    ASSERT_TRUE(rich.extensions);
    EXPECT_FALSE((*rich.extensions)[1].allow_env.has_value());

    const PackageInfo& empty = info.layers[1].info;
    // An empty command list was given, which is not the same as no command: the optional has a
    // value and that value has no elements.
    ASSERT_TRUE(empty.command.has_value());
    EXPECT_TRUE(empty.command->empty());
    ASSERT_TRUE(empty.ext_impl.has_value());
    // An object without known members still makes ext_impl present, with each of its own optionals
    // empty. The permissions below behave the same way.
    EXPECT_FALSE(empty.ext_impl->deviceNodes || empty.ext_impl->env || empty.ext_impl->libs);
    ASSERT_TRUE(empty.permissions.has_value());
    EXPECT_FALSE(empty.permissions->binds || empty.permissions->innerBinds ||
                 empty.permissions->xdgDirectories);
    EXPECT_FALSE(empty.compatible_version || empty.description || empty.extensions || empty.runtime ||
                 empty.uuid);
    // A negative size is kept as it stands; the parser does not restrict the range to zero and
    // above.
    EXPECT_EQ(empty.size, -3);

    const PackageInfo& base = info.layers[2].info;
    ASSERT_TRUE(base.permissions && base.permissions->binds);
    // An empty binds array is present, while innerBinds, checked next, is absent. A reader that
    // folded the two states together would fail one of these checks.
    EXPECT_TRUE(base.permissions->binds->empty());
    EXPECT_FALSE(base.permissions->innerBinds.has_value());
}

TEST(FormatMetaInfo, NormalisedTextFormatsAsItself) {
    for (const std::string* text : {&kMinimalFormatted, &kRichFormatted}) {
        const std::string once = formatMetaInfo(parseMetaInfo(*text));
        EXPECT_EQ(once, *text);
        // The first check compares with the stored text. This one asks whether a second pass
        // changes anything, which still tells something when the first check has failed.
        EXPECT_EQ(formatMetaInfo(parseMetaInfo(once)), once);
    }
}

// Starts from the minimal document because it has no onlyApp member, then sets the optional
// directly so that only the formatter is under test. A formatter that tested the value instead of
// its presence would drop false.
TEST(FormatMetaInfo, OnlyAppFalseIsWrittenAndAbsentIsOmitted) {
    MetaInfo info = parseMetaInfo(kMinimalFormatted);
    EXPECT_EQ(formatMetaInfo(info).find("onlyApp"), std::string::npos);
    info.onlyApp = false;
    // The search text begins with the line break and indent and runs on to the next key, so it
    // fixes the nesting level and the place just before "sections", not merely the word.
    EXPECT_NE(formatMetaInfo(info).find("\n    \"onlyApp\": false,\n    \"sections\""), std::string::npos);
    info.onlyApp = true;
    EXPECT_NE(formatMetaInfo(info).find("\n    \"onlyApp\": true,\n"), std::string::npos);
}

TEST(PrintMetaInfo, WritesTextAndOneNewline) {
    const MetaInfo info = parseMetaInfo(kRichInput);
    testing::internal::CaptureStdout();
    printMetaInfo(info);
    // Printing twice shows that the newline comes after each document: a missing one would join
    // the two texts and an extra one would leave a blank line between them.
    printMetaInfo(info);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, kRichFormatted + "\n" + kRichFormatted + "\n");
}

// Fractions are cut toward zero, so 12.9 gives 12, -12.9 gives -12 and -0.5 gives 0. Converting a
// floating value outside the range of the signed type is undefined in C++, so the parser has to
// bring such values to a limit first: 9.3e18 lies above 2^63, about 9.22e18, and gives the
// maximum.
TEST(ParseMetaInfo, SizeConversions) {
    struct Case {
        const char* literal;
        std::int64_t expected;
    };
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const Case kCases[] = {
        {"0", 0},
        {"12.9", 12},
        {"-12.9", -12},
        {"0.99", 0},
        {"-0.5", 0},
        {"1e3", 1000},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        // Unsigned values above the signed range keep their bit pattern.
        {"9223372036854775808", kMin},
        {"18446744073709551615", -1},
        // Integers beyond 64 bits are floating point to the parser; floating
        // values outside the signed range saturate.
        {"18446744073709551616", kMax},
        {"9.3e18", kMax},
        {"1e300", kMax},
        {"-9.3e18", kMin},
        {"-1e300", kMin},
        {"-9223372036854775808.0", kMin},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.literal);
        // The literal is pasted into the text unquoted, so the JSON parser itself decides whether
        // it is a signed, unsigned or floating number. The other members are the required ones
        // with the shortest valid values.
        const std::string text = std::string(R"({"digest":"d","layers":[{"info":{"arch":[],"base":"","channel":"",)"
                                             R"("id":"","kind":"","module":"","name":"","schema_version":"","size":)") +
                                 c.literal +
                                 R"(,"version":""},"minified":false}],"sections":{"bundle":"b"},"uuid":"u","version":"1"})";
        MetaInfo info;
        ASSERT_NO_THROW(info = parseMetaInfo(text));
        ASSERT_EQ(info.layers.size(), 1u);
        EXPECT_EQ(info.layers[0].info.size, c.expected);
        // The comma and line break after the digits make the match exact: 12 is not found in 120,
        // nor in 12.0. This relies on another member following size, here version.
        EXPECT_NE(formatMetaInfo(info).find("\"size\": " + std::to_string(c.expected) + ",\n"), std::string::npos);
    }
}

// Covers failures before any member is read as well as the first lookup. Text that is not valid
// JSON fails with a position, such as column 3 for "{}{}", where the second document begins. Valid
// JSON of another type fails when the reader asks it for a member, and an empty object fails on
// digest, the first member read.
TEST(ParseMetaInfo, SyntaxErrorsAndNonObjectDocuments) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const Case kCases[] = {
        {"empty text", "",
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {"only blanks", "  \n",
         "[json.exception.parse_error.101] parse error at line 2, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {"text after the document", "{} x",
         "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
         "invalid literal; last read: '{} x'; expected end of input"},
        {"second document", "{}{}",
         "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - "
         "unexpected '{'; expected end of input"},
        {"block comment after", "{}/* c */",
         "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - "
         "invalid literal; last read: '{}/'; expected end of input"},
        {"block comment inside", "{/* c */}",
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
         "invalid literal; last read: '{/'; expected string literal"},
        {"line comment", "{} // c",
         "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
         "invalid literal; last read: '{} /'; expected end of input"},
        {"trailing comma", R"({"digest":"d",})",
         "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while parsing object key - "
         "unexpected '}'; expected string literal"},
        {"ill-formed UTF-8", "{\"digest\":\"\xff\"}",
         "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing value - "
         "invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
        {"number overflow", R"({"size":1e400})", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {"array", "[]", "[json.exception.type_error.304] cannot use at() with array"},
        {"array of the document", "[" + kMinimalFormatted + "]",
         "[json.exception.type_error.304] cannot use at() with array"},
        {"string", R"("{}")", "[json.exception.type_error.304] cannot use at() with string"},
        {"number", "42", "[json.exception.type_error.304] cannot use at() with number"},
        {"boolean", "true", "[json.exception.type_error.304] cannot use at() with boolean"},
        {"null", "null", "[json.exception.type_error.304] cannot use at() with null"},
        {"empty object", "{}", "[json.exception.out_of_range.403] key 'digest' not found"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The complete message is compared, so a change in the JSON library's wording shows up
        // here.
        EXPECT_EQ(parseError(c.text), c.message);
    }
}

// A valid document with every record type once; the cases below change it.
const char* const kBaseDocument = R"({
  "digest": "d",
  "layers": [{
    "info": {
      "arch": ["x86_64"], "base": "b", "channel": "main",
      "ext_impl": {"deviceNodes": [{"hostPath": "/dev/dri", "path": "/dev/dri"}], "env": {"A": "1"}, "libs": ["l"]},
      "extensions": [{"allow_env": {"A": "1"}, "directory": "/d", "name": "n", "version": "1"}],
      "id": "org.example.app", "kind": "app", "module": "binary", "name": "Example",
      "permissions": {"binds": [{"destination": "/a", "source": "/b"}],
                      "innerBinds": [{"destination": "/a", "source": "/b"}],
                      "xdgDirectories": [{"allowed": true, "dirType": "Music"}]},
      "schema_version": "1.0", "size": 1, "version": "1.0.0"
    },
    "minified": false
  }],
  "sections": {"bundle": "tarnwick.bundle", "icon": "i"},
  "uuid": "u",
  "version": "1"
})";

// One change to the base document, addressed by a JSON pointer such as "/layers/0/info/size". A
// value of "null" is not the same as nullptr: it keeps the member and sets it to JSON null, which
// is a separate error case for required members.
struct Edit {
    const char* pointer;
    const char* value;  // JSON text of the new value; nullptr removes the member
};

// Applies the edits in the given order and returns the changed document as text. The pointers in
// an edit are only read during the call.
std::string editedDocument(const std::vector<Edit>& edits) {
    // Parsed anew on each call, so the edits of one case cannot reach the next.
    json document = json::parse(kBaseDocument);
    for (const Edit& edit : edits) {
        const json::json_pointer pointer(edit.pointer);
        if (edit.value == nullptr) {
            // Erasing goes through the parent object: for "/layers/0/info/size" the parent is
            // "/layers/0/info" and the erased key is "size".
            document[pointer.parent_pointer()].erase(pointer.back());
        } else {
            // The value has to be JSON text itself, so a string needs inner quotes: "\"12\"" is a
            // string and "12" a number. Assigning through a pointer also creates what is not
            // there: "/verity" adds a member, and "/layers/1" appends a second layer to the single
            // one in the base document.
            document[pointer] = json::parse(edit.value);
        }
    }
    // The library keeps object members sorted by key, so the text comes out in alphabetical order
    // whatever the layout of the base document or the order of the edits.
    return document.dump();
}

// Guards the table below. If the base document were invalid by itself, cases could report its
// error instead of the one their edit causes.
TEST(ParseMetaInfo, BaseDocumentForFieldErrorsIsValid) {
    EXPECT_EQ(parseError(editedDocument({})), "");
}

// Damages one or two members of the valid document at a time and expects the first error met while
// reading. Members are read in the order digest, layers, onlyApp, sections, uuid, verity, version,
// and one layer is finished before the next: a missing minified in layer 0 is reported ahead of a
// bad layer 1.
TEST(ParseMetaInfo, FieldErrorsCarryTheLibraryMessages) {
    // Ends inside an open quote; each case adds the key and the rest. With "digest' not found" the
    // message reads: key 'digest' not found.
    const std::string kMissing = "[json.exception.out_of_range.403] key '";
    const std::string kType = "[json.exception.type_error.302] type must be ";
    // Records fail with this message, because the reader looks up a member by name and the library
    // refuses that on anything but an object. Strings, numbers, booleans, lists and string maps
    // are converted as a whole and fail with the type message above.
    const std::string kAt = "[json.exception.type_error.304] cannot use at() with ";
    // In the cases below, a version that is present but is not exactly the string "1" gives this
    // text, whether it is a number, null, an array or a string with blanks. Only a missing version
    // gives the library's own message.
    const std::string kVersion = "Cannot deserialize to enumeration \"Version\"";
    struct Case {
        // A list, because the cases near the end need two errors in one document to show which is
        // reported.
        std::vector<Edit> edits;
        std::string message;
    };
    // Null counts as absent only for optional members. For required ones it is an error: a null
    // size gives "type must be number, but is null", and a null sections fails at the first lookup
    // inside it.
    const Case kCases[] = {
        {{{"/digest", nullptr}}, kMissing + "digest' not found"},
        {{{"/digest", "5"}}, kType + "string, but is number"},
        {{{"/layers", nullptr}}, kMissing + "layers' not found"},
        {{{"/layers", "{}"}}, kType + "array, but is object"},
        {{{"/layers", "null"}}, kType + "array, but is null"},
        {{{"/layers/0", "5"}}, kAt + "number"},
        {{{"/layers/0", "[]"}}, kAt + "array"},
        {{{"/onlyApp", "0"}}, kType + "boolean, but is number"},
        {{{"/onlyApp", "\"true\""}}, kType + "boolean, but is string"},
        {{{"/sections", nullptr}}, kMissing + "sections' not found"},
        {{{"/sections", "\"tarnwick.bundle\""}}, kAt + "string"},
        {{{"/sections", "null"}}, kAt + "null"},
        {{{"/sections", "{}"}}, kMissing + "bundle' not found"},
        {{{"/sections/bundle", "null"}}, kType + "string, but is null"},
        {{{"/sections/icon", "1"}}, kType + "string, but is number"},
        {{{"/sections/verity", "1"}}, kType + "string, but is number"},
        {{{"/verity", "5"}}, kAt + "number"},
        {{{"/verity", "{}"}}, kMissing + "blockSize' not found"},
        {{{"/verity", R"({"blockSize": "4096", "digest": "d"})"}}, kType + "number, but is string"},
        {{{"/verity", R"({"blockSize": 4096})"}}, kMissing + "digest' not found"},
        {{{"/verity", R"({"blockSize": 4096, "digest": 1})"}}, kType + "string, but is number"},
        {{{"/uuid", nullptr}}, kMissing + "uuid' not found"},
        {{{"/uuid", "[]"}}, kType + "string, but is array"},
        {{{"/version", nullptr}}, kMissing + "version' not found"},
        {{{"/version", "1"}}, kVersion},
        {{{"/version", "1.0"}}, kVersion},
        {{{"/version", "null"}}, kVersion},
        {{{"/version", "\"01\""}}, kVersion},
        {{{"/version", "\" 1\""}}, kVersion},
        {{{"/version", "\"1 \""}}, kVersion},
        {{{"/version", "\"V1\""}}, kVersion},
        {{{"/version", "[\"1\"]"}}, kVersion},
        // Layer and package info.
        {{{"/layers/0/info", nullptr}}, kMissing + "info' not found"},
        {{{"/layers/0/info", "{}"}}, kMissing + "arch' not found"},
        {{{"/layers/0/info", "\"app\""}}, kAt + "string"},
        {{{"/layers/0/minified", nullptr}}, kMissing + "minified' not found"},
        {{{"/layers/0/minified", "0"}}, kType + "boolean, but is number"},
        {{{"/layers/0/minified", "null"}}, kType + "boolean, but is null"},
        {{{"/layers/0/info/arch", "\"x86_64\""}}, kType + "array, but is string"},
        {{{"/layers/0/info/arch", "[\"x86_64\", 1]"}}, kType + "string, but is number"},
        {{{"/layers/0/info/channel", "true"}}, kType + "string, but is boolean"},
        {{{"/layers/0/info/command", "\"ls\""}}, kType + "array, but is string"},
        {{{"/layers/0/info/compatible_version", "2"}}, kType + "string, but is number"},
        {{{"/layers/0/info/description", "{}"}}, kType + "string, but is object"},
        {{{"/layers/0/info/extensions", "{}"}}, kType + "array, but is object"},
        {{{"/layers/0/info/kind", nullptr}}, kMissing + "kind' not found"},
        {{{"/layers/0/info/runtime", "false"}}, kType + "string, but is boolean"},
        {{{"/layers/0/info/size", "\"12\""}}, kType + "number, but is string"},
        {{{"/layers/0/info/size", "true"}}, kType + "number, but is boolean"},
        {{{"/layers/0/info/size", "null"}}, kType + "number, but is null"},
        {{{"/layers/0/info/size", nullptr}}, kMissing + "size' not found"},
        {{{"/layers/0/info/uuid", "1"}}, kType + "string, but is number"},
        {{{"/layers/0/info/version", "1"}}, kType + "string, but is number"},
        // Nested records of a package.
        {{{"/layers/0/info/ext_impl/deviceNodes", "{}"}}, kType + "array, but is object"},
        {{{"/layers/0/info/ext_impl/deviceNodes/0/path", nullptr}}, kMissing + "path' not found"},
        {{{"/layers/0/info/ext_impl/deviceNodes/0", "\"/dev/dri\""}}, kAt + "string"},
        {{{"/layers/0/info/ext_impl/deviceNodes/0/hostPath", "7"}}, kType + "string, but is number"},
        {{{"/layers/0/info/ext_impl/env", "[]"}}, kType + "object, but is array"},
        {{{"/layers/0/info/ext_impl/env/A", "1"}}, kType + "string, but is number"},
        {{{"/layers/0/info/ext_impl/env/A", "null"}}, kType + "string, but is null"},
        {{{"/layers/0/info/ext_impl/libs", "\"l\""}}, kType + "array, but is string"},
        {{{"/layers/0/info/extensions/0/allow_env", "\"A=1\""}}, kType + "object, but is string"},
        {{{"/layers/0/info/extensions/0/directory", nullptr}}, kMissing + "directory' not found"},
        {{{"/layers/0/info/extensions/0", "null"}}, kAt + "null"},
        {{{"/layers/0/info/permissions/binds", "{}"}}, kType + "array, but is object"},
        {{{"/layers/0/info/permissions/binds/0", "\"/a:/b\""}}, kAt + "string"},
        {{{"/layers/0/info/permissions/innerBinds/0/source", nullptr}}, kMissing + "source' not found"},
        {{{"/layers/0/info/permissions/xdgDirectories/0/allowed", "\"yes\""}}, kType + "boolean, but is string"},
        {{{"/layers/0/info/permissions/xdgDirectories/0/dirType", nullptr}}, kMissing + "dirType' not found"},
        // Two errors: the one met first in the reading order is reported.
        {{{"/uuid", nullptr}, {"/version", "1"}}, kMissing + "uuid' not found"},
        {{{"/layers/0/info/id", nullptr}, {"/sections", "\"s\""}}, kMissing + "id' not found"},
        {{{"/digest", "5"}, {"/layers", "{}"}}, kType + "string, but is number"},
        {{{"/onlyApp", "0"}, {"/layers/0/minified", nullptr}}, kMissing + "minified' not found"},
        {{{"/onlyApp", "0"}, {"/sections", "5"}}, kType + "boolean, but is number"},
        {{{"/sections/icon", "2"}, {"/version", "1"}}, kType + "string, but is number"},
        {{{"/uuid", nullptr}, {"/verity", "5"}}, kMissing + "uuid' not found"},
        {{{"/verity", "5"}, {"/version", "1"}}, kAt + "number"},
        {{{"/layers/0/minified", nullptr}, {"/layers/1", "5"}}, kMissing + "minified' not found"},
        {{{"/layers/1", "5"}, {"/onlyApp", "0"}}, kAt + "number"},
        {{{"/layers/0/info/arch", nullptr}, {"/layers/0/info/version", nullptr}}, kMissing + "arch' not found"},
        {{{"/layers/0/info/size", "\"x\""}, {"/layers/0/info/uuid", "5"}}, kType + "number, but is string"},
        {{{"/layers/0/info/permissions/xdgDirectories/0/allowed", "1"}, {"/layers/0/info/runtime", "5"}},
         kType + "boolean, but is number"},
        {{{"/layers/0/info/ext_impl/deviceNodes/0/path", nullptr}, {"/layers/0/info/extensions/0/name", nullptr}},
         kMissing + "path' not found"},
        {{{"/layers/0/info/ext_impl/libs", "5"}, {"/layers/0/info/ext_impl/env", "5"}},
         kType + "object, but is number"},
    };
    for (const Case& c : kCases) {
        const std::string text = editedDocument(c.edits);
        // The cases have no names, so the edited document itself identifies a failing one.
        SCOPED_TRACE(text);
        EXPECT_EQ(parseError(text), c.message);
    }
}

TEST(ParseMetaInfo, VerityRecordIsReadAndWrittenBackInKeyOrder) {
    // Count first, then character: a string of 64 times the letter e.
    const std::string digest(64, 'e');
    // Adds a member the record does not know, salt, which has to disappear from the formatted
    // text.
    const std::string record = R"({"digest": ")" + digest + R"(", "blockSize": 4096, "salt": null})";
    // The edit holds just a pointer to the characters, so record must be a named string that lives
    // through the call; a temporary built in an earlier statement would already be gone.
    const MetaInfo info = parseMetaInfo(
        editedDocument({{"/verity", record.c_str()}, {"/sections/verity", "\"tarnwick.verity\""}}));
    ASSERT_TRUE(info.verity.has_value());
    EXPECT_EQ(info.verity->blockSize, 4096);
    EXPECT_EQ(info.verity->digest, digest);
    EXPECT_EQ(info.sections.verity, "tarnwick.verity");
    const std::string text = formatMetaInfo(info);
    // The search text runs from the uuid line to the version line, so it fixes the place of the
    // record among its neighbours, its indentation and the absence of further members in one
    // comparison.
    EXPECT_NE(text.find("    \"uuid\": \"" + info.uuid + "\",\n    \"verity\": {\n        \"blockSize\": 4096,\n"
                        "        \"digest\": \"" + digest + "\"\n    },\n    \"version\": \"1\"\n"),
              std::string::npos)
        << text;
    // A null record is treated as absent, unlike a number or an empty object, which are errors in
    // the table above.
    EXPECT_FALSE(parseMetaInfo(editedDocument({{"/verity", "null"}})).verity.has_value());
}

// The value is the JSON number 1, not the accepted string "1". The library's exceptions derive
// directly from std::exception, so expecting std::runtime_error shows that the version error is of
// another kind.
TEST(ParseMetaInfo, VersionErrorIsAStandardRuntimeError) {
    EXPECT_THROW(parseMetaInfo(editedDocument({{"/version", "1"}})), std::runtime_error);
}

// Cuts the text after each possible number of bytes, including inside strings, numbers and
// multi-byte characters, and requires an exception every time.
TEST(ParseMetaInfo, EveryTruncatedPrefixFailsCleanly) {
    for (const std::string* text : {&kRichInput, &kRichFormatted}) {
        // The full length is left out because the whole text is valid. The text must end with its
        // closing brace: with a newline kept after it, the longest prefix would be a complete
        // document and would not throw.
        for (std::size_t length = 0; length < text->size(); ++length) {
            EXPECT_THROW(parseMetaInfo(text->substr(0, length)), std::exception) << "prefix length " << length;
        }
    }
}

}  // namespace
}  // namespace ryx
