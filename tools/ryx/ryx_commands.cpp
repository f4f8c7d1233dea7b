/*
 * Runs one parsed `ryx` command and turns its outcome into the exit status. runRyxCommand picks
 * the handler; handlers print results and return a status, while failures deeper down arrive as
 * exceptions that it maps in one place. Verification runs in stages: checkBundleSignature reads
 * the bundle, the mismatch test comes next, and only then is the key compared with a given one or
 * with the trust store. Handlers that change the pins save the store before they report success.
 */
#include "ryx_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "exit_status.h"
#include "file_io.h"
#include "signature/bundle_check.h"
#include "signature/bundle_signing.h"
#include "signature/publisher_key.h"
#include "signature/signature_error.h"
#include "system/unique_fd.h"
#include "trust_store.h"

namespace ryx::cli {
namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// fault added later; the return below it covers values outside the enumeration.
int statusOf(SignatureFault fault) {
    switch (fault) {
    case SignatureFault::NotABundle: return kNotABundle;
    case SignatureFault::BadSection: return kBadSection;
    case SignatureFault::UnknownFormat: return kUnknownFormat;
    case SignatureFault::KeyUnreadable: return kKeyUnreadable;
    case SignatureFault::KeyWrongType: return kKeyWrongType;
    case SignatureFault::KeyExposed: return kKeyExposed;
    case SignatureFault::Refused: return kRefused;
    case SignatureFault::Io: return kFailure;
    }
    return kFailure;
}

int fail(const std::string& message, int status) {
    std::cerr << "ryx: " << message << std::endl;
    return status;
}

UniqueFd openBundle(const std::string& path, struct stat& status) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the caller can then judge the file type from
    // `status`.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        const int error = errno;
        throw SignatureError(SignatureFault::Io, "cannot read \"" + path + "\": " + std::strerror(error));
    }
    return fd;
}

int keyNew(const RyxOptions& options) {
    const PublicKey key = makeKeyPair(options.keyPath);
    std::cout << "private key: " << options.keyPath << "\n"
              << "public key: " << options.keyPath << ".pub\n"
              << "fingerprint: " << keyFingerprint(key) << std::endl;
    return kTrusted;
}

/// Copies the whole of `from` into `to` (in the kernel where it can).
void copyWhole(int from, int to, std::uint64_t size, const std::string& name) {
    std::uint64_t done = 0;
    while (done < size) {
        // The offsets are passed explicitly, so neither descriptor's position moves and a short
        // copy resumes at `done`: of 100000 bytes, once 65536 are copied, the next call asks for
        // 34464 at offset 65536.
        loff_t in = static_cast<loff_t>(done);
        loff_t out = static_cast<loff_t>(done);
        const ssize_t copied = ::copy_file_range(from, &in, to, &out, size - done, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) {
            // copy_file_range returns 0 at the end of the source, as when the file was shortened
            // meanwhile; errno says nothing then, so EIO stands in.
            const int error = copied < 0 ? errno : EIO;
            throw SignatureError(SignatureFault::Io, "cannot copy \"" + name + "\": " + std::strerror(error));
        }
        done += static_cast<std::uint64_t>(copied);
    }
}

int sign(const RyxOptions& options) {
    // Keys are loaded before the bundle is opened, so an unusable key ends the command before an
    // output file is made.
    const PrivateKey key = loadPrivateKey(options.keyPath);
    std::optional<PrivateKey> oldKey;
    if (!options.rotateFromPath.empty()) oldKey = loadPrivateKey(options.rotateFromPath);
    const std::uint64_t sequence = options.sequence ? *options.sequence : defaultSequence();

    struct stat status {};
    const UniqueFd original = openBundle(options.bundlePath, status);
    if (!S_ISREG(status.st_mode)) return fail("\"" + options.bundlePath + "\" is not a bundle: not a regular file", kNotABundle);
    // The signed bundle is made beside the original and renamed over it.
    pack::PendingFile output(options.bundlePath);
    copyWhole(original.get(), output.fd(), static_cast<std::uint64_t>(status.st_size), options.bundlePath);
    // Signing works on the copy; an exception here skips the commit, so the original is not
    // replaced.
    const SigningSummary summary =
        signBundleInPlace(output.fd(), options.bundlePath, {&key, sequence, oldKey ? &*oldKey : nullptr});
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100755 is
    // passed as 0755.
    output.commit(status.st_mode & 07777);
    std::cout << "signed: " << options.bundlePath << "\n"
              << "id: " << summary.id << "\n"
              << "version: " << summary.version << "\n"
              << "sequence: " << summary.sequence << "\n"
              << "fingerprint: " << summary.fingerprint << std::endl;
    if (summary.rotation) std::cout << "rotation: carries a record from the old key" << std::endl;
    return kTrusted;
}

void printIdentity(const SignatureCheck& check) {
    std::cout << "id: " << check.id << "\n"
              << "version: " << check.version << "\n"
              << "sequence: " << (check.isSigned ? std::to_string(check.sequence) : std::string("none")) << "\n"
              << "fingerprint: " << (check.isSigned ? keyFingerprint(check.key) : std::string("none")) << "\n";
}

int verdict(const std::string& text, int status) {
    std::cout << "verdict: " << text << std::endl;
    return status;
}

// verify has already dealt with unsigned and mismatching bundles, so the keys can be compared
// directly. A rotation counts only when `rotatedFrom` is itself the given key.
int verifyWithKey(const SignatureCheck& check, const PublicKey& given) {
    if (check.key == given) return verdict("trusted (signed by the given key)", kTrusted);
    if (check.rotatedFrom && *check.rotatedFrom == given)
        return verdict("trusted (signed by a key that the given key rotated to)", kTrusted);
    return verdict("refused (signed by another key than the given one)", kOtherKey);
}

// Compares the bundle with the pin of its id and updates the store on success. A mismatch must
// have been refused already, since a first use pins whatever key the bundle carries.
int verifyWithPins(const SignatureCheck& check, const std::string& bundle) {
    TrustStore store(trustFilePath(), check.isSigned);
    TrustPin* pin = store.find(check.id);
    if (!check.isSigned) {
        if (pin != nullptr)
            return verdict("refused (unsigned, but " + check.id + " is pinned to a key)", kUnsignedPinned);
        return verdict("not trusted (unsigned)", kUnsigned);
    }
    const std::string fingerprint = keyFingerprint(check.key);
    if (pin == nullptr) {
        store.pins().push_back({check.id, fingerprint, check.sequence, utcNow()});
        store.save();
        return verdict("trusted (first use: key pinned for " + check.id + ")", kTrusted);
    }
    bool rotated = false;
    if (pin->fingerprint != fingerprint) {
        // Another fingerprint passes only with a rotation record whose old key is the pinned one.
        // The pin is not moved yet, because the sequence test below may still refuse the bundle.
        if (!check.rotatedFrom || keyFingerprint(*check.rotatedFrom) != pin->fingerprint)
            return verdict("refused (signed by another key than the one pinned for " + check.id + ")", kOtherKey);
        rotated = true;
    }
    // With 5 as the highest sequence, a bundle at 4 is refused, one at 5 with the pinned key is
    // trusted without a write, and one at 7 raises the pin. A rotation does not lift this rule.
    if (check.sequence < pin->highestSequence) {
        std::cerr << "ryx: \"" << bundle << "\" has sequence " << check.sequence << ", lower than "
                  << pin->highestSequence << " seen before for " << check.id << std::endl;
        return verdict("refused (rollback: sequence " + std::to_string(check.sequence) + " is lower than " +
                           std::to_string(pin->highestSequence) + ")",
                       kRollback);
    }
    if (rotated || check.sequence > pin->highestSequence) {
        pin->fingerprint = fingerprint;
        pin->highestSequence = check.sequence;
        store.save();
    }
    if (rotated) return verdict("trusted (key rotated from the pinned one: pin moved)", kTrusted);
    return verdict("trusted (pinned key)", kTrusted);
}

int verify(const RyxOptions& options) {
    std::optional<PublicKey> given;
    if (!options.keyPath.empty()) given = loadPublicKey(options.keyPath);
    struct stat status {};
    const UniqueFd bundle = openBundle(options.bundlePath, status);
    const SignatureCheck check = checkBundleSignature(bundle.get(), options.bundlePath, options.full && !options.statement);
    // The parser refuses --statement together with --key or --full, so `given` is empty on this
    // path.
    if (options.statement) {
        if (!check.isSigned) return fail("\"" + options.bundlePath + "\" is not signed", kUnsigned);
        std::cout << check.statement << std::flush;
        return kTrusted;
    }
    printIdentity(check);
    // Tested before any key is compared, so a bundle that does not match its signature can neither
    // pin its key nor raise a sequence.
    if (check.isSigned && !check.mismatch.empty()) {
        std::cerr << "ryx: \"" << options.bundlePath << "\": " << check.mismatch << std::endl;
        return verdict("refused (the bundle does not match its signature)", kMismatch);
    }
    if (given) {
        if (!check.isSigned) return verdict("not trusted (unsigned)", kUnsigned);
        return verifyWithKey(check, *given);
    }
    return verifyWithPins(check, options.bundlePath);
}

int trustList() {
    TrustStore store(trustFilePath(), false);
    for (const TrustPin& pin : store.pins()) {
        std::cout << pin.id << "\t" << pin.fingerprint << "\t" << pin.highestSequence << "\t" << pin.firstSeen << "\n";
    }
    std::cout << std::flush;
    return kTrusted;
}

int trustForget(const RyxOptions& options) {
    TrustStore store(trustFilePath(), false);
    std::vector<TrustPin>& pins = store.pins();
    // The sizes before and after tell whether the id had a pin; without one the store is not
    // saved.
    const auto before = pins.size();
    std::erase_if(pins, [&](const TrustPin& pin) { return pin.id == options.id; });
    if (pins.size() == before) return fail("no key is pinned for " + options.id, kRefused);
    store.save();
    std::cout << "forgot the key pinned for " << options.id << std::endl;
    return kTrusted;
}

}  // namespace

int runRyxCommand(const RyxOptions& options) {
    try {
        switch (options.command) {
        case Command::Help: std::cout << ryxUsageText() << std::flush; return kTrusted;
        case Command::Version: std::cout << ryxVersionText() << std::flush; return kTrusted;
        case Command::KeyNew: return keyNew(options);
        case Command::Sign: return sign(options);
        case Command::Verify: return verify(options);
        case Command::TrustList: return trustList();
        case Command::TrustForget: return trustForget(options);
        }
    } catch (const SignatureError& error) {
        // This handler stands before the general one so that the fault picks the status; other
        // standard exceptions end as kFailure.
        return fail(error.what(), statusOf(error.fault));
    } catch (const std::exception& error) {
        return fail(error.what(), kFailure);
    }
    return kFailure;
}

}  // namespace ryx::cli
