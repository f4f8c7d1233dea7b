/*
 * Completes the JSON metadata that goes into a bundle and settles the UUIDs of the bundle and its
 * image. Every entry point that takes metadata text parses it through one helper, so bad input is
 * reported with the name of its source. The finished document is serialized and then parsed again
 * with parseMetaInfo, so text that fails there is not returned. Random and derived UUIDs share one
 * formatter and differ in where their 16 bytes come from and in the version they carry.
 */
#include "bundle_meta.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "file_io.h"
#include "integrity/sha256.h"
#include "launcher_elf.h"
#include "meta/meta_json.h"

namespace ryx::pack {

namespace {

// Arrays, strings and numbers are valid JSON too, so the object check is separate; the callers
// look up and set keys, which needs an object.
nlohmann::json parseDocument(const std::string& text, const std::string& source) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const std::exception& error) {
        throw std::runtime_error("metadata " + source + " is not valid JSON: " + error.what());
    }
    if (!document.is_object()) throw std::runtime_error("metadata " + source + " is not a JSON object");
    return document;
}

std::string uuidText(const std::uint8_t (&bytes)[16]) {
    // 32 hex digits, 4 dashes and the closing NUL make 37.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                  bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Checks the shape only: 36 characters, dashes at exactly 8, 13, 18 and 23, and hex digits of
// either case elsewhere. Version and variant bits are not looked at.
bool isUuidText(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison refuses both a missing dash at a dash position and a dash where a digit
        // belongs.
        if (dash != (text[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

std::string randomUuid() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues behind what is already filled.
        ssize_t count = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int error = errno;
            throw std::runtime_error(systemError("cannot get", "random bytes for a uuid", error));
        }
        filled += static_cast<std::size_t>(count);
    }
    // The upper four bits of byte 6 hold the version and the top two bits of byte 8 the variant.
    // For example 0xab becomes 0x4b and 0xff becomes 0xbf; the other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return uuidText(bytes);
}

std::string chooseUuid(const std::string& text, const std::string& source, const std::string& requested) {
    // Parsed before `requested` is considered, so a broken document is refused even when its uuid
    // would not be used.
    const nlohmann::json document = parseDocument(text, source);
    if (!requested.empty()) return requested;
    auto uuid = document.find("uuid");
    if (uuid == document.end() || uuid->is_null()) return randomUuid();
    return uuid->is_string() ? uuid->get<std::string>() : std::string();
}

std::string imageUuidFor(const std::string& bundleUuid) {
    // A proper UUID is passed through with its letter case unchanged. Other text is hashed, so the
    // same bundle uuid gives the same image UUID on every run.
    if (isUuidText(bundleUuid)) return bundleUuid;
    Sha256 context;
    context.update(bundleUuid.data(), bundleUuid.size());
    Sha256Digest digest;
    context.finish(digest);
    std::uint8_t bytes[16];
    // Only the first 16 of the digest's 32 bytes are used, and six of their bits are then replaced
    // by version and variant.
    std::memcpy(bytes, digest.data(), sizeof bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x80);  // version 8: made by us
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return uuidText(bytes);
}

std::string completeMetadata(const std::string& text, const std::string& source,
                             const std::string& imageDigestText, const MetaAdditions& additions) {
    nlohmann::json document = parseDocument(text, source);

    // Replaces a digest the input may already carry, since only the value for the image being
    // packed is right.
    document["digest"] = imageDigestText;
    auto sections = document.find("sections");
    if (sections == document.end() || sections->is_null()) {
        // A missing or null `sections` becomes an empty object, so the assignments below have
        // something to add to.
        document["sections"] = nlohmann::json::object();
    } else if (!sections->is_object()) {
        throw std::runtime_error("metadata " + source + " has a \"sections\" value that is not an object");
    }
    document["sections"]["bundle"] = std::string(kBundleSectionName);
    if (additions.verity) {
        document["sections"]["verity"] = std::string(kVeritySectionName);
        document["verity"] = {{"blockSize", additions.verity->blockSize}, {"digest", additions.verity->digest}};
    } else {
        // Drops leftovers of an input that once described a tree; erasing an absent key does
        // nothing.
        document["sections"].erase("verity");
        document.erase("verity");
    }
    if (additions.updateUrl) document["updateUrl"] = *additions.updateUrl;
    auto uuid = document.find("uuid");
    if (additions.uuid) {
        // An explicit uuid wins over the document's. Otherwise an existing value is kept, and only
        // a missing or null one is filled in.
        document["uuid"] = *additions.uuid;
    } else if (uuid == document.end() || uuid->is_null()) {
        document["uuid"] = randomUuid();
    }

    std::string result = document.dump(4) + "\n";
    try {
        // Called for its exceptions alone; the parsed result is discarded. It gets the exact text
        // that is returned, newline included.
        parseMetaInfo(result);
    } catch (const std::exception& error) {
        throw std::runtime_error("metadata " + source + " does not bind: " + error.what());
    }
    return result;
}

}  // namespace ryx::pack
