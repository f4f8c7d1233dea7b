/*
 * Signs a bundle in place. The bytes up to the end of the last kept section or segment stay where
 * they are; the name table, a zeroed signature section and the section table are laid out after
 * them and written first. The bundle is then read again, everything outside the separately covered
 * sections is hashed, and the finished signature fills the reserved space. This order matters
 * because the digest covers the new header, names and section table, so none of them may change
 * once it is taken.
 */
#include "signature/bundle_signing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "integrity/bundle_format.h"
#include "integrity/sha256.h"
#include "signature/bundle_view.h"
#include "signature/signature_error.h"
#include "signature/signature_section.h"
#include "signature/signed_statement.h"
#include "system/full_io.h"

namespace ryx {
namespace {

// Rounds up to a multiple of `alignment`, which must not be 0: 1350 with 8 gives 1357 / 8 * 8 =
// 1352, and 1352 stays as it is.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Takes the result of writeAllAt as an error number, 0 meaning success.
void writeAt(int fd, const void* data, std::size_t size, std::uint64_t offset, const std::string& name) {
    if (int error = writeAllAt(fd, data, size, offset)) {
        throw SignatureError(SignatureFault::Io, "cannot write \"" + name + "\": " + std::strerror(error));
    }
}

/// The end of everything in the file but the name table, the signature and the
/// section table, which signing writes anew from there.
std::uint64_t endOfKeptBytes(const BundleView& bundle) {
    // Starts at the ELF header's size, so the result is right even when nothing else is kept.
    const BundleSections& file = bundle.file;
    std::uint64_t end = sizeof(Elf64_Ehdr);
    end = std::max<std::uint64_t>(end, file.header.e_phoff + file.segments.size() * sizeof(Elf64_Phdr));
    for (const Elf64_Phdr& segment : file.segments) end = std::max(end, segment.p_offset + segment.p_filesz);
    for (std::size_t i = 0; i < file.sections.size(); ++i) {
        const Elf64_Shdr& section = file.sections[i];
        // NOBITS sections are skipped because their size says nothing about file bytes; counting
        // one would push the end past the data.
        if (i == file.nameTableIndex || (bundle.signatureIndex && i == *bundle.signatureIndex) ||
            section.sh_type == SHT_NOBITS)
            continue;
        end = std::max(end, section.sh_offset + section.sh_size);
    }
    return end;
}

}  // namespace

// Digits alone are accepted: "1500" gives 1500, while "12a" stops early, "-1" has no valid start
// and a value above 64 bits is out of range, and all three are refused. A set but unusable
// variable is an error and does not fall back to the clock.
std::uint64_t defaultSequence() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr) return static_cast<std::uint64_t>(std::time(nullptr));
    std::uint64_t value = 0;
    const char* end = epoch + std::strlen(epoch);
    const auto [stop, error] = std::from_chars(epoch, end, value);
    if (error != std::errc() || stop != end || stop == epoch) {
        throw SignatureError(SignatureFault::Refused,
                             "SOURCE_DATE_EPOCH \"" + std::string(epoch) + "\" is not a number of seconds");
    }
    return value;
}

// `request.key` must be set; it is used without a test. All refusals about the request or the
// bundle's layout come before the file is first changed.
SigningSummary signBundleInPlace(int fd, const std::string& name, const SigningRequest& request) {
    BundleView bundle = readBundleView(fd, name);
    BundleSections& file = bundle.file;
    const PublicKey& key = request.key->publicKey;
    const std::string fingerprint = keyFingerprint(key);

    const std::uint64_t keptEnd = endOfKeptBytes(bundle);
    // Writing restarts at `keptEnd`, so the old names and section table must lie at or after it.
    // Otherwise their old copies would stay among the kept bytes.
    if (file.sections[file.nameTableIndex].sh_offset < keptEnd || file.header.e_shoff < keptEnd) {
        throw SignatureError(SignatureFault::NotABundle,
                             "\"" + name + "\" cannot be signed: its section names and table do not come last");
    }

    // The rotation record: a new one made with the old key, or the one the
    // bundle carries when it hands over to this very key.
    std::optional<RotationRecord> rotation;
    if (request.rotateFrom != nullptr) {
        const PublicKey& oldKey = request.rotateFrom->publicKey;
        if (oldKey == key) throw SignatureError(SignatureFault::Refused, "a key cannot rotate to itself");
        // The old key signs the application id together with both fingerprints, so the record
        // holds for this application and this new key only.
        rotation = RotationRecord{oldKey, signMessage(*request.rotateFrom,
                                                      rotationStatement(bundle.app->info.id, keyFingerprint(oldKey),
                                                                        fingerprint))};
    } else if (bundle.signatureIndex) {
        const Elf64_Shdr& old = file.sections[*bundle.signatureIndex];
        try {
            // The old record is carried over only if it still verifies for this id and the current
            // key's fingerprint. Signing with a different key changes the statement, the check
            // fails and the record is dropped.
            const SignatureSection previous = decodeSignatureSection(readRange(fd, old.sh_offset, old.sh_size, "\"" + name + "\""));
            if (previous.rotation &&
                verifyMessage(previous.rotation->oldKey,
                              rotationStatement(bundle.app->info.id, keyFingerprint(previous.rotation->oldKey), fingerprint),
                              previous.rotation->signature))
                rotation = previous.rotation;
        } catch (const SignatureError&) {
            // A damaged old signature is simply replaced.
        }
    }

    SignedStatement statement;
    statement.id = bundle.app->info.id;
    statement.version = bundle.app->info.version;
    statement.channel = bundle.app->info.channel;
    statement.sequence = request.sequence;
    statement.keyFingerprint = fingerprint;
    statement.metaDigest = digestTextOf(bundle.metaText);
    statement.outsideDigest = std::string(kDigestTextSize, '0');  // its length is all the layout needs
    // The size must be known before the layout, and so before the outside digest exists. The
    // placeholder has the length of a real digest, so the statement's size is already final.
    const std::size_t sectionSize = signatureSectionSize(formatStatement(statement).size(), rotation.has_value());

    // The name table, the signature and the section table, laid out after the kept bytes.
    std::vector<char> names = file.names;
    // Ends the last name, so that an appended name starts a string of its own.
    if (!names.empty() && names.back() != '\0') names.push_back('\0');
    if (names.empty()) names.push_back('\0');
    std::vector<Elf64_Shdr> sections = file.sections;
    std::size_t signatureIndex = 0;
    if (bundle.signatureIndex) {
        // Signing again reuses the section's entry and name, so neither table gains an entry.
        signatureIndex = *bundle.signatureIndex;
    } else {
        Elf64_Shdr entry{};
        // The offset at which the name is about to be appended, so this must be read before the
        // insert.
        entry.sh_name = static_cast<Elf64_Word>(names.size());
        names.insert(names.end(), kPublisherSignatureSectionName.begin(), kPublisherSignatureSectionName.end());
        names.push_back('\0');
        // Appended at the end, so the indexes of existing sections, the name table's included,
        // stay valid.
        signatureIndex = sections.size();
        sections.push_back(entry);
    }
    // With kept bytes up to 1000, 50 bytes of names and a signature of 300, the signature starts
    // at 1050 and ends at 1350, the table starts at 1352, and 6 entries of 64 bytes end the file
    // at 1736.
    const std::uint64_t namesOffset = keptEnd;
    const std::uint64_t signatureOffset = namesOffset + names.size();
    const std::uint64_t tableOffset = alignUp(signatureOffset + sectionSize, 8);
    const std::uint64_t end = tableOffset + sections.size() * sizeof(Elf64_Shdr);

    sections[file.nameTableIndex].sh_offset = namesOffset;
    sections[file.nameTableIndex].sh_size = names.size();
    // Taken after the push_back above, which may move the vector's storage. Every field but the
    // name is set, so nothing of a reused entry survives. Without flags or an address the section
    // is not part of the loaded program.
    Elf64_Shdr& signature = sections[signatureIndex];
    signature.sh_type = SHT_PROGBITS;
    signature.sh_flags = 0;
    signature.sh_addr = 0;
    signature.sh_offset = signatureOffset;
    signature.sh_size = sectionSize;
    signature.sh_link = 0;
    signature.sh_info = 0;
    signature.sh_addralign = 1;
    signature.sh_entsize = 0;
    Elf64_Ehdr header = file.header;
    header.e_shoff = tableOffset;
    // A count of SHN_LORESERVE or more does not fit `e_shnum` and goes into entry 0. A file that
    // already uses that form keeps it.
    if (header.e_shnum == 0 || sections.size() >= SHN_LORESERVE) {
        header.e_shnum = 0;
        sections[0].sh_size = sections.size();
    } else {
        header.e_shnum = static_cast<Elf64_Half>(sections.size());
    }

    // The first change to the file. The cut also removes old bytes beyond the new end.
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
        const int error = errno;
        throw SignatureError(SignatureFault::Io, "cannot write \"" + name + "\": " + std::strerror(error));
    }
    // Zeros for the signature and the padding up to the table. The padding is covered by the
    // outside digest, so it must have its final value before hashing.
    const std::vector<std::uint8_t> gap(tableOffset - signatureOffset, 0);
    writeAt(fd, &header, sizeof header, 0, name);
    writeAt(fd, names.data(), names.size(), namesOffset, name);
    writeAt(fd, gap.data(), gap.size(), signatureOffset, name);
    writeAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), tableOffset, name);

    // Every byte is in place but the signature's own: hash around it, then sign.
    const BundleView laidOut = readBundleView(fd, name);
    // Uses the offsets and size of the file as now written. The signature section is among the
    // excluded ranges, so filling it in afterwards leaves this digest true.
    const Sha256Digest outside = outsideDigest(fd, laidOut.file.fileSize, coveredByOwnDigests(laidOut, name), name);
    statement.outsideDigest = toHexDigest(outside);
    SignatureSection section;
    section.key = key;
    section.statement = formatStatement(statement);
    section.signature = signMessage(*request.key, section.statement);
    section.rotation = rotation;
    const std::vector<std::uint8_t> bytes = encodeSignatureSection(section);
    // The section table already records `sectionSize` and has been hashed; other lengths would
    // contradict it or spill into the bytes after the section.
    if (bytes.size() != sectionSize) throw SignatureError(SignatureFault::Io, "the signature changed size while signing");
    writeAt(fd, bytes.data(), bytes.size(), signatureOffset, name);
    return {statement.id, statement.version, statement.sequence, fingerprint, rotation.has_value()};
}

}  // namespace ryx
