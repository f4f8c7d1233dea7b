/*
 * Loads, creates and uses Ed25519 keys through OpenSSL. Loading reads a small PEM file into a
 * buffer that is wiped afterwards, parses it from memory and refuses other key types; a private
 * key's file mode is checked as well. A loaded private key carries its raw public key, which is
 * what fingerprints and verification work on. OpenSSL's error queue is cleared after calls that
 * may fail, and failures are reported as SignatureError, except that verification just returns
 * false.
 */
#include "signature/publisher_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "integrity/sha256.h"
#include "signature/signature_error.h"
#include "system/full_io.h"
#include "system/quoted_path.h"
#include "system/unique_fd.h"

namespace ryx {
namespace {

/// Key files are small; anything larger is not one.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// These deleters free the OpenSSL objects on every way out, exceptions included.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<EVP_MD_CTX, ContextFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PrivateKey::Free>;

/// The bytes of a key file, cleared when it goes.
struct KeyFileBytes {
    std::vector<char> bytes;
    mode_t mode = 0;
    // Also runs when loading throws. OPENSSL_cleanse is used because a plain memset before the
    // memory is freed may be optimised away.
    ~KeyFileBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    // Used only to choose an error message for a file that failed to parse.
    bool contains(std::string_view text) const {
        return std::string_view(bytes.data(), bytes.size()).find(text) != std::string_view::npos;
    }
};

// Fills the caller's object instead of returning one, so the key bytes lie in a single buffer that
// its destructor clears.
void readKeyFile(const std::string& path, const char* kind, KeyFileBytes& file) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both kinds of file are then refused by the
    // regular-file check.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // Takes the error number as an argument, so errno is read before the message is built.
    auto unreadable = [&](int error) {
        return SignatureError(SignatureFault::KeyUnreadable,
                              std::string("cannot read ") + kind + " key " + quotedPath(path) + ": " + std::strerror(error));
    };
    if (!fd.valid()) throw unreadable(errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throw unreadable(errno);
    if (!S_ISREG(status.st_mode)) {
        throw SignatureError(SignatureFault::KeyUnreadable,
                             std::string(kind) + " key " + quotedPath(path) + " is not a regular file");
    }
    // Checked before the buffer is allocated. The limit also keeps the size within the int that
    // memoryBio passes to OpenSSL.
    if (static_cast<std::uint64_t>(status.st_size) > kMaxKeyFileSize) {
        throw SignatureError(SignatureFault::KeyWrongType,
                             std::string(kind) + " key " + quotedPath(path) + " is too large to be a key file");
    }
    // Taken from the open descriptor, so the mode belongs to the very file whose bytes are read.
    file.mode = status.st_mode;
    // Sized before any key byte is read: growing the vector later could free an old block without
    // clearing it.
    file.bytes.resize(static_cast<std::size_t>(status.st_size));
    const ssize_t got = readFullAt(fd.get(), file.bytes.data(), file.bytes.size(), 0);
    if (got < 0) throw unreadable(errno);
    // Keeps only what was read if the file shrank after fstat; the parser then judges the shorter
    // text.
    file.bytes.resize(static_cast<std::size_t>(got));
}

/// Never asks for a pass phrase: an encrypted key fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

PublicKey rawPublicKey(EVP_PKEY* key) {
    PublicKey raw{};
    // Carries the buffer's capacity in and the key's length out, so a key of another length is
    // caught by the comparison.
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
        // The queue belongs to the thread; an entry left behind could be taken for the failure of
        // a later OpenSSL call.
        ERR_clear_error();
        throw SignatureError(SignatureFault::KeyWrongType, "the key has no raw Ed25519 public key");
    }
    return raw;
}

// The PEM readers accept any key type they know, such as RSA, so the type is checked separately.
void requireEd25519(EVP_PKEY* key, const char* kind, const std::string& path) {
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) return;
    const char* name = EVP_PKEY_get0_type_name(key);
    throw SignatureError(SignatureFault::KeyWrongType, std::string(kind) + " key " + quotedPath(path) + " is an " +
                                                           (name ? name : "unknown") +
                                                           " key; an Ed25519 key is needed");
}

// The BIO reads the buffer in place without copying it, so `file` must outlive the result. Callers
// declare `file` first and so destroy it last.
BioPtr memoryBio(const KeyFileBytes& file) {
    BioPtr bio(BIO_new_mem_buf(file.bytes.data(), static_cast<int>(file.bytes.size())));
    if (!bio) throw SignatureError(SignatureFault::Io, "out of memory reading a key");
    return bio;
}

}  // namespace

void PrivateKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

// Hashes the raw key bytes, not the PEM text, so the layout of the key file does not affect the
// fingerprint. The result is 64 hex digits.
std::string keyFingerprint(const PublicKey& key) {
    Sha256 hash;
    hash.update(key.data(), key.size());
    Sha256Digest digest;
    hash.finish(digest);
    return toHexDigest(digest);
}

// The mode is checked last, so a file that holds no usable key is reported as that and not as an
// exposed key.
PrivateKey loadPrivateKey(const std::string& path) {
    KeyFileBytes file;
    readKeyFile(path, "private", file);
    BioPtr bio = memoryBio(file);
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
    if (!key) {
        std::string why = "is not a PEM private key";
        // The key is already refused here; the text only picks the reason. "ENCRYPTED" appears
        // both in the PKCS #8 header line and in the older Proc-Type header.
        if (file.contains("-----BEGIN PUBLIC KEY-----")) why = "is a public key; the private key is needed";
        else if (file.contains("ENCRYPTED")) why = "is encrypted with a pass phrase, which is not supported";
        throw SignatureError(SignatureFault::KeyWrongType, "private key " + quotedPath(path) + " " + why);
    }
    requireEd25519(key.get(), "private", path);
    // Any permission bit for group or others refuses the key: 0640 & 0077 is 0040, while 0600 and
    // 0400 give 0.
    if ((file.mode & 0077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode & 07777));
        throw SignatureError(SignatureFault::KeyExposed, "private key " + quotedPath(path) + " is open to other users (mode " +
                                                             mode + "); make it 0600");
    }
    PrivateKey result;
    // Must come before the move on the next line, which leaves `key` empty.
    result.publicKey = rawPublicKey(key.get());
    result.key = std::move(key);
    return result;
}

PublicKey loadPublicKey(const std::string& path) {
    KeyFileBytes file;
    readKeyFile(path, "public", file);
    BioPtr bio = memoryBio(file);
    KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
    if (!key) {
        // Matches the end of the header line, so it finds plain, encrypted and type-specific
        // private keys alike.
        const bool isPrivate = file.contains("PRIVATE KEY-----");
        throw SignatureError(SignatureFault::KeyWrongType,
                             "public key " + quotedPath(path) +
                                 (isPrivate ? " is a private key; give the public one (" + path + ".pub)"
                                            : std::string(" is not a PEM public key")));
    }
    requireEd25519(key.get(), "public", path);
    return rawPublicKey(key.get());
}

// Returns the public half; the private half is left only in the file at `path`.
PublicKey makeKeyPair(const std::string& path) {
    const std::string publicPath = path + ".pub";
    // Both names must be free before either file is made.
    for (const std::string* target : {&path, &publicPath}) {
        struct stat status {};
        // lstat does not follow links, so a dangling symbolic link counts as taken too. This gives
        // an early answer; O_EXCL below still decides if a name appears in between.
        if (::lstat(target->c_str(), &status) == 0) {
            throw SignatureError(SignatureFault::Io, "cannot make key " + quotedPath(*target) + ": " + std::strerror(EEXIST));
        }
    }
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        ERR_clear_error();
        throw SignatureError(SignatureFault::Io, "OpenSSL could not make an Ed25519 key");
    }
    // Done before any file exists, so a failure here leaves nothing to remove.
    const PublicKey raw = rawPublicKey(key.get());

    // Written through the descriptor: the private key never lies in a buffer of ours.
    auto writeKey = [&](const std::string& target, mode_t mode, bool isPrivate) {
        // O_EXCL makes the open fail rather than overwrite an existing file.
        UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd.valid()) {
            const int error = errno;
            throw SignatureError(SignatureFault::Io, "cannot make key " + quotedPath(target) + ": " + std::strerror(error));
        }
        // The umask can take bits from the mode given to open: 0644 under umask 077 becomes 0600.
        // fchmod sets the exact mode, before any key byte is written.
        bool written = ::fchmod(fd.get(), mode) == 0;
        if (written) {
            // BIO_NOCLOSE leaves the descriptor to `fd`, which still has to sync and close it.
            BioPtr bio(BIO_new_fd(fd.get(), BIO_NOCLOSE));
            // The null cipher writes the private key without a pass phrase, the form that
            // loadPrivateKey can read.
            written = bio && (isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                                    nullptr, nullptr)
                                        : PEM_write_bio_PUBKEY(bio.get(), key.get())) == 1 &&
                      BIO_flush(bio.get()) == 1;
            ERR_clear_error();
        }
        // The close is checked as well, since some file systems report a failed write only then.
        written = written && ::fsync(fd.get()) == 0 && fd.close() == 0;
        if (!written) {
            // Saved before unlink can change it. It may be 0 when OpenSSL failed without a failing
            // system call, and EIO is reported then.
            const int error = errno;
            ::unlink(target.c_str());
            throw SignatureError(SignatureFault::Io, "cannot write key " + quotedPath(target) + ": " +
                                                         std::strerror(error != 0 ? error : EIO));
        }
    };
    // The private key goes first; if the public file then fails, the private one is removed again,
    // so a retry finds both names free.
    writeKey(path, 0600, true);
    try {
        writeKey(publicPath, 0644, false);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    return raw;
}

// Ed25519 signs the whole message in one call and hashes it itself, which is why no digest is
// named and there is no update step.
KeySignature signMessage(const PrivateKey& key, std::string_view message) {
    ContextPtr context(EVP_MD_CTX_new());
    KeySignature signature{};
    std::size_t size = signature.size();
    const bool signedOk =
        context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.key.get()) == 1 &&
        EVP_DigestSign(context.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
        size == signature.size();
    ERR_clear_error();
    if (!signedOk) throw SignatureError(SignatureFault::Io, "OpenSSL could not sign");
    return signature;
}

// False means "not verified" for any reason: a wrong signature, key bytes that OpenSSL rejects or
// a failed allocation. Callers cannot tell these apart.
bool verifyMessage(const PublicKey& key, std::string_view message, const KeySignature& signature) {
    KeyPtr publicKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    ContextPtr context(EVP_MD_CTX_new());
    const bool good =
        publicKey && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1 &&
        EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // A signature that does not match can leave an entry in the queue, although it is an ordinary
    // result here.
    ERR_clear_error();
    return good;
}

}  // namespace ryx
