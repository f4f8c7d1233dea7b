#pragma once

// Ed25519 publisher keys through OpenSSL. Key files are the standard PEM forms:
// the private key as PKCS#8 ("PRIVATE KEY", what `openssl genpkey -algorithm
// ed25519` writes), the public key as SubjectPublicKeyInfo ("PUBLIC KEY").

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace ryx {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kKeySignatureSize = 64;
using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using KeySignature = std::array<std::uint8_t, kKeySignatureSize>;

/// A private key held by OpenSSL; freed (and cleared by OpenSSL) on destruction.
struct PrivateKey {
    struct Free {
        void operator()(evp_pkey_st* key) const;
    };
    std::unique_ptr<evp_pkey_st, Free> key;
    PublicKey publicKey{};
};

/// The fingerprint of a key, the one form printed everywhere: the SHA-256 of the
/// raw 32-byte public key as 64 lower-case hexadecimal characters.
std::string keyFingerprint(const PublicKey& key);

/// Reads a private key file. Throws SignatureError: KeyUnreadable (missing,
/// unreadable, not a regular file), KeyWrongType (a public key, another
/// algorithm, an encrypted key, anything but a PEM key), KeyExposed (group or
/// other users have any access to the file). The file's bytes are cleared after use.
PrivateKey loadPrivateKey(const std::string& path);

/// Reads a public key file (KeyUnreadable, KeyWrongType as above).
PublicKey loadPublicKey(const std::string& path);

/// Makes a new key pair: the private key at `path`, created exclusively with
/// mode 0600, and the public key at `path` + ".pub" (0644, also exclusive).
/// Neither file exists afterwards when this throws. Returns the public key.
PublicKey makeKeyPair(const std::string& path);

/// The Ed25519 signature of `message`. Throws SignatureError (Io) if OpenSSL fails.
KeySignature signMessage(const PrivateKey& key, std::string_view message);

/// True when `signature` is `key`'s Ed25519 signature of `message`.
bool verifyMessage(const PublicKey& key, std::string_view message, const KeySignature& signature);


}  // namespace ryx
