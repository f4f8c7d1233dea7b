/*
 * Computes SHA-256 digests and their hexadecimal text, with the block compression behind a
 * replaceable function pointer. A context gathers input until 64 bytes are complete, hands whole
 * blocks to the current engine, and pads the rest when finished. The pointer is shared by all
 * contexts and starts at a resolver that picks an engine on the first compression. Both engines
 * take the same state words and give the same result, so the choice affects speed only. A context
 * is fed any number of times, then finished once.
 */
#include "integrity/sha256.h"

#include <atomic>
#include <cstring>

#include "integrity/sha256_engine.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ryx {
namespace {

constexpr std::uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

}  // namespace

// The SHA-NI code loads four constants at a time with an aligned load, which needs 16-byte
// alignment and may fault without it; do not drop the alignas.
alignas(64) const std::uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// The count must lie in 1..31: with 0 the left shift would be by 32, which is undefined.
constexpr std::uint32_t rotateRight(std::uint32_t value, unsigned count) {
    return (value >> count) | (value << (32 - count));
}

// Each byte is widened before its shift, so that a high bit never lands in a signed int. Bytes 61
// 62 63 80 give 0x61626380.
std::uint32_t loadBigEndian32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

void storeBigEndian32(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

Sha256Engine bestEngine() {
    return sha256ShaNiAvailable() ? Sha256Engine::ShaNi : Sha256Engine::Portable;
}

// Auto would fall through to the portable function, so callers resolve it with bestEngine first.
Sha256CompressFunction functionFor(Sha256Engine engine) {
    return engine == Sha256Engine::ShaNi ? sha256CompressShaNi : sha256CompressPortable;
}

void compressFirstUse(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

// Starts at a resolver so that the choice needs no static initialiser and is
// made once, on the first compression. Atomic only so that concurrent first uses
// are not a data race; they all store the same choice.
std::atomic<Sha256CompressFunction> activeCompress{compressFirstUse};

// Replaces itself in activeCompress and then does the work it was called for, so the first blocks
// are not lost. Relaxed order is enough: the pointer publishes no other data.
void compressFirstUse(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    const Sha256CompressFunction chosen = functionFor(bestEngine());
    activeCompress.store(chosen, std::memory_order_relaxed);
    chosen(state, data, blocks);
}

void compress(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    activeCompress.load(std::memory_order_relaxed)(state, data, blocks);
}

// Gives the same states as two separate compressions. Before the first use the pointer still holds
// the resolver, so even with SHA-NI that first pair runs one after the other; compress then loads
// the pointer anew and finds the chosen engine.
void compressPair(std::uint32_t firstState[8], const std::uint8_t* firstData, std::uint32_t secondState[8],
                  const std::uint8_t* secondData, std::size_t blocks) {
    const Sha256CompressFunction active = activeCompress.load(std::memory_order_relaxed);
    if (active == sha256CompressShaNi) {
        sha256CompressShaNiPair(firstState, firstData, secondState, secondData, blocks);
        return;
    }
    active(firstState, firstData, blocks);  // the first use chooses the engine
    compress(secondState, secondData, blocks);
}

}  // namespace

// Works on any alignment, since words are assembled from bytes. All sums wrap modulo 2^32, as the
// algorithm requires, which is why every word is unsigned.
void sha256CompressPortable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t schedule[64];
        for (int t = 0; t < 16; ++t) {
            schedule[t] = loadBigEndian32(data + 4 * t);
        }
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotateRight(schedule[t - 15], 7) ^
                                     rotateRight(schedule[t - 15], 18) ^ (schedule[t - 15] >> 3);
            const std::uint32_t s1 = rotateRight(schedule[t - 2], 17) ^
                                     rotateRight(schedule[t - 2], 19) ^ (schedule[t - 2] >> 10);
            schedule[t] = schedule[t - 16] + s0 + schedule[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
            const std::uint32_t choose = (e & f) ^ (~e & g);
            const std::uint32_t temp1 = h + sum1 + choose + kSha256RoundConstants[t] + schedule[t];
            const std::uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t temp2 = sum0 + majority;
            // The order matters: each word moves down before its source is overwritten, and e
            // takes the old d before d takes c.
            h = g;
            g = f;
            f = e;
            e = d + temp1;
            d = c;
            c = b;
            b = a;
            a = temp1 + temp2;
        }
        // The working words are added to the state the block began with, not stored over it; the
        // sum is the input to the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

bool sha256ShaNiAvailable() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    // Taken out now, because the query of leaf 7 overwrites ecx.
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

// Contexts already in progress use the new engine from their next compression on, which is
// possible because the state has the same form for both.
bool selectSha256Engine(Sha256Engine engine) {
    if (engine == Sha256Engine::Auto) {
        engine = bestEngine();
    }
    if (engine == Sha256Engine::ShaNi && !sha256ShaNiAvailable()) {
        return false;
    }
    activeCompress.store(functionFor(engine), std::memory_order_relaxed);
    return true;
}

Sha256Engine activeSha256Engine() {
    const Sha256CompressFunction active = activeCompress.load(std::memory_order_relaxed);
    // Nothing has been compressed or selected yet: names the engine the resolver would pick,
    // without storing it.
    if (active == compressFirstUse) {
        return bestEngine();
    }
    return active == sha256CompressShaNi ? Sha256Engine::ShaNi : Sha256Engine::Portable;
}

Sha256::Sha256() { std::memcpy(state, kInitialHash, sizeof state); }

// Between calls buffered stays below 64, and bitCount covers compressed blocks only. With 60 bytes
// buffered and 100 more given, 4 complete the block, 64 are compressed from the caller's memory
// and 32 are kept. The direct path needs an empty buffer, which holds because any 64 bytes of
// input complete a partial block first. A length of zero touches nothing.
void Sha256::update(const void* data, std::size_t length) {
    const auto* input = static_cast<const std::uint8_t*>(data);
    if (buffered != 0 && buffered + length >= 64) {
        const std::size_t fill = 64 - buffered;
        std::memcpy(block + buffered, input, fill);
        compress(state, block, 1);
        bitCount += 512;
        buffered = 0;
        input += fill;
        length -= fill;
    }
    if (length >= 64) {
        const std::size_t blocks = length / 64;
        compress(state, input, blocks);
        bitCount += 512 * static_cast<std::uint64_t>(blocks);
        input += blocks * 64;
        length -= blocks * 64;
    }
    if (length > 0) {
        std::memcpy(block + buffered, input, length);
        buffered += length;
    }
}

void Sha256::finish(Sha256Digest& out) {
    // Must come before the 0x80 byte is appended, since that byte raises buffered but is not part
    // of the message.
    bitCount += 8 * buffered;
    block[buffered++] = 0x80;
    // The last 8 bytes of the final block hold the length. With 55 bytes buffered the marker makes
    // 56 and one block suffices; with 56 it makes 57, so this block is closed with zeros and the
    // length goes into another.
    if (buffered > 56) {
        std::memset(block + buffered, 0, 64 - buffered);
        compress(state, block, 1);
        buffered = 0;
    }
    std::memset(block + buffered, 0, 64 - buffered);
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first: a 3-byte message has 24 bits, so block[63] becomes 0x18 and
        // the seven bytes before it 0.
        block[56 + i] = static_cast<std::uint8_t>(bitCount >> (56 - 8 * i));
    }
    compress(state, block, 1);
    for (int i = 0; i < 8; ++i) {
        storeBigEndian32(out.data() + 4 * i, state[i]);
    }
    // The spent context keeps its words in output byte order.
    std::memcpy(state, out.data(), sizeof state);
}

void sha256Pair(const void* first, const void* second, std::size_t length, Sha256Digest& firstOut,
                Sha256Digest& secondOut) {
    const auto* firstBytes = static_cast<const std::uint8_t*>(first);
    const auto* secondBytes = static_cast<const std::uint8_t*>(second);
    const std::size_t blocks = length / 64;
    Sha256 firstHash;
    Sha256 secondHash;
    if (blocks > 0) compressPair(firstHash.state, firstBytes, secondHash.state, secondBytes, blocks);
    // The blocks went past update, so their bits are entered by hand. For a length of 100 that is
    // 512, and the 36 bytes left are counted by finish.
    firstHash.bitCount = secondHash.bitCount = 512 * static_cast<std::uint64_t>(blocks);
    // The tail and the padding, a block or two, each message on its own.
    firstHash.update(firstBytes + 64 * blocks, length % 64);
    secondHash.update(secondBytes + 64 * blocks, length % 64);
    firstHash.finish(firstOut);
    secondHash.finish(secondOut);
}

std::string toHexDigest(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // The byte 0xa5 becomes "a5".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::string digestTextOf(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    Sha256Digest digest;
    hash.finish(digest);
    return toHexDigest(digest);
}

// Upper-case digits are refused because digests are compared as text with the lower-case output of
// toHexDigest.
bool isValidDigestText(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace ryx
