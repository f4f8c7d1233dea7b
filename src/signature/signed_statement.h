#pragma once

// The statement a publisher signs: a few lines of text that name the bundle and
// the digests of its bytes. Lines end in "\n", fields appear in this order:
//
//   ryx-statement-1
//   id: <application id>
//   version: <application version>
//   channel: <application channel>
//   sequence: <decimal release sequence, rising with every release>
//   key: <fingerprint of the signing key>
//   meta: <SHA-256 of the metadata section>
//   outside: <SHA-256 of every byte outside the image, tree, metadata and signature>
//
// The statement is canonical: a checker rebuilds it from the bundle and compares
// the bytes. Values may not hold control characters.

#include <cstdint>
#include <string>
#include <string_view>

namespace ryx {

inline constexpr std::string_view kStatementFormat = "ryx-statement-1";

struct SignedStatement {
    std::string id;
    std::string version;
    std::string channel;
    std::uint64_t sequence = 0;
    std::string keyFingerprint;
    std::string metaDigest;
    std::string outsideDigest;
};

/// The statement's text. Throws SignatureError (Refused) for a value with a
/// control character.
std::string formatStatement(const SignedStatement& statement);

/// Reads a statement's text. Throws SignatureError: UnknownFormat for another
/// first line, BadSection for a statement of this format that is malformed.
SignedStatement parseStatement(std::string_view text);

/// The text a rotation record signs: the old key hands `id` over to the new one.
///   ryx-rotation-1
///   id: <application id>
///   from: <fingerprint of the old key>
///   to: <fingerprint of the new key>
std::string rotationStatement(const std::string& id, const std::string& fromFingerprint,
                              const std::string& toFingerprint);

}  // namespace ryx
