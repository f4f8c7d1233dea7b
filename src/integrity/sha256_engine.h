#pragma once

#include <cstddef>
#include <cstdint>

namespace ryx {

/// The compression functions behind Sha256. The accelerated one is chosen once,
/// on first use, from CPUID; tests and benchmarks may pin either.
enum class Sha256Engine { Auto, Portable, ShaNi };

/// K0..K63 of FIPS 180-4.
extern const std::uint32_t kSha256RoundConstants[64];

/// Compresses `blocks` consecutive 64-byte blocks into `state`.
using Sha256CompressFunction = void (*)(std::uint32_t state[8], const std::uint8_t* data,
                                        std::size_t blocks);

/// Compresses `blocks` blocks of each of two independent messages, each into
/// its own state.
using Sha256CompressPairFunction = void (*)(std::uint32_t firstState[8], const std::uint8_t* firstData,
                                            std::uint32_t secondState[8], const std::uint8_t* secondData,
                                            std::size_t blocks);

/// FIPS 180-4 compression in plain C++.
void sha256CompressPortable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

/// Compression with the x86 SHA extensions; call only when sha256ShaNiAvailable().
void sha256CompressShaNi(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

/// The same for two messages at once, their rounds interleaved: the round
/// instruction's latency, not its throughput, bounds one stream, so a second
/// one runs in the gaps (measured: 1.7 x the bytes per second of one stream).
/// Call only when sha256ShaNiAvailable().
void sha256CompressShaNiPair(std::uint32_t firstState[8], const std::uint8_t* firstData,
                             std::uint32_t secondState[8], const std::uint8_t* secondData,
                             std::size_t blocks);

/// True when the CPU has the SHA extensions and SSSE3/SSE4.1 that the kernel needs.
bool sha256ShaNiAvailable();

/// Makes every Sha256 use `engine` (Auto: SHA-NI when available, else portable).
/// Returns false, changing nothing, when SHA-NI is asked for but not available.
bool selectSha256Engine(Sha256Engine engine);

/// The engine that Sha256 currently uses (never Auto).
Sha256Engine activeSha256Engine();

}  // namespace ryx
