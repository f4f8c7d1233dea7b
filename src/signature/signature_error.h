#pragma once

#include <stdexcept>
#include <string>

namespace ryx {

/// What kind of fault a signature operation met; the `ryx` command turns each
/// into an exit status of its own.
enum class SignatureFault {
    NotABundle,        ///< not an ELF file with readable metadata, or laid out unlike a bundle
    BadSection,        ///< the signature section is truncated, duplicated or malformed
    UnknownFormat,     ///< a statement or section of a format this code does not know
    KeyUnreadable,     ///< a key file that is missing or cannot be read
    KeyWrongType,      ///< a key file that holds no key of the needed kind
    KeyExposed,        ///< a private key that other users may read
    Refused,           ///< the bundle cannot be signed as asked (e.g. text that cannot be signed)
    Io,                ///< reading or writing a file failed
};

/// A failure of signing or checking, with its one-line message.
struct SignatureError : std::runtime_error {
    SignatureError(SignatureFault kind, const std::string& message) : std::runtime_error(message), fault(kind) {}
    SignatureFault fault;
};

}  // namespace ryx
