/*
 * Writes and reads the line-based texts that publisher keys sign. Values are written through
 * appendField, which refuses control characters, so no value can break its line and pose as
 * another field. Field names and their order are spelled out in both formatStatement and
 * parseStatement and have to change together, as the reader accepts no missing, extra or reordered
 * line.
 */
#include "signature/signed_statement.h"

#include <charconv>
#include <vector>

#include "integrity/sha256.h"
#include "signature/signature_error.h"

namespace ryx {
namespace {

bool hasControlCharacter(std::string_view value) {
    // The unsigned type matters: where plain char is signed, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and make every non-ASCII value count as a control character.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

void appendField(std::string& text, std::string_view name, std::string_view value) {
    if (hasControlCharacter(value)) {
        throw SignatureError(SignatureFault::Refused,
                             "the " + std::string(name) + " holds a control character and cannot be signed");
    }
    text.append(name).append(": ").append(value).append("\n");
}

}  // namespace

std::string formatStatement(const SignedStatement& statement) {
    std::string text(kStatementFormat);
    text += "\n";
    appendField(text, "id", statement.id);
    appendField(text, "version", statement.version);
    appendField(text, "channel", statement.channel);
    // std::to_string writes no leading zeros, the only spelling parseStatement takes back.
    appendField(text, "sequence", std::to_string(statement.sequence));
    appendField(text, "key", statement.keyFingerprint);
    appendField(text, "meta", statement.metaDigest);
    appendField(text, "outside", statement.outsideDigest);
    return text;
}

SignedStatement parseStatement(std::string_view text) {
    std::vector<std::string_view> lines;
    // Each pass cuts off one finished line, so "a\nb\n" gives two lines and no empty third. The
    // views point into the caller's text and are copied into strings only further down.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            throw SignatureError(SignatureFault::BadSection, "the signed statement does not end with a new line");
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // Tested before the number of lines, so that a statement of another format is reported as
    // unknown and not as malformed. The cut to 40 characters keeps a long first line out of the
    // message.
    if (lines.empty() || lines[0] != kStatementFormat) {
        const std::string first = lines.empty() ? std::string() : std::string(lines[0].substr(0, 40));
        throw SignatureError(SignatureFault::UnknownFormat, "the signed statement has an unknown format \"" +
                                                                first + "\" (this ryx reads " +
                                                                std::string(kStatementFormat) + ")");
    }
    const char* names[] = {"id", "version", "channel", "sequence", "key", "meta", "outside"};
    if (lines.size() != 1 + std::size(names)) {
        throw SignatureError(SignatureFault::BadSection, "the signed statement has " + std::to_string(lines.size()) +
                                                             " lines, expected " +
                                                             std::to_string(1 + std::size(names)));
    }
    std::string values[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const std::string prefix = std::string(names[i]) + ": ";
        if (lines[i + 1].substr(0, prefix.size()) != prefix) {
            throw SignatureError(SignatureFault::BadSection,
                                 "line " + std::to_string(i + 2) + " of the signed statement is not \"" + prefix + "...\"");
        }
        values[i] = std::string(lines[i + 1].substr(prefix.size()));
    }
    // The sequence starts as 0 and is filled in from values[3] below.
    SignedStatement statement{values[0], values[1], values[2], 0, values[4], values[5], values[6]};
    const std::string& sequence = values[3];
    const auto [end, error] = std::from_chars(sequence.data(), sequence.data() + sequence.size(), statement.sequence);
    // Each number has one accepted spelling, so formatting it again gives the same bytes: "0" and
    // "12" pass, while "007", "+7", "12a" and values beyond 64 bits are refused.
    if (error != std::errc() || end != sequence.data() + sequence.size() || sequence.empty() ||
        (sequence.size() > 1 && sequence[0] == '0')) {
        throw SignatureError(SignatureFault::BadSection, "the signed statement's sequence \"" + sequence +
                                                             "\" is not a number");
    }
    for (const std::string* digest : {&statement.keyFingerprint, &statement.metaDigest, &statement.outsideDigest}) {
        if (!isValidDigestText(*digest)) {
            throw SignatureError(SignatureFault::BadSection, "the signed statement holds a malformed digest");
        }
    }
    return statement;
}

std::string rotationStatement(const std::string& id, const std::string& fromFingerprint,
                              const std::string& toFingerprint) {
    // This first line differs from kStatementFormat, so a signature of a release statement cannot
    // serve as consent to a rotation, nor the other way round.
    std::string text = "ryx-rotation-1\n";
    appendField(text, "id", id);
    appendField(text, "from", fromFingerprint);
    appendField(text, "to", toFingerprint);
    return text;
}

}  // namespace ryx
