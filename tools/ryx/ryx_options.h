#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace ryx::cli {

enum class Command { Help, Version, KeyNew, Sign, Verify, TrustList, TrustForget };

/// The command line of `ryx`.
struct RyxOptions {
    Command command = Command::Help;
    std::string keyPath;                  ///< key new: FILE; sign: --key; verify: --key (public)
    std::string rotateFromPath;           ///< sign: --rotate-from
    std::optional<std::uint64_t> sequence;///< sign: --sequence
    bool full = false;                    ///< verify: --full
    bool statement = false;               ///< verify: --statement
    std::string bundlePath;               ///< sign, verify
    std::string id;                       ///< trust forget
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Throws UsageError.
RyxOptions parseRyxOptions(int argc, char** argv);

/// Parses a --sequence value: a decimal number of at most 64 bits.
std::uint64_t parseSequenceValue(const std::string& value);

std::string ryxUsageText();
std::string ryxVersionText();

}  // namespace ryx::cli
