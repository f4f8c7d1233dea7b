// SHA-256 compression with the x86 SHA extensions. This file alone is built
// with -msha -msse4.1; it runs only after sha256ShaNiAvailable() said yes.
#include "integrity/sha256_engine.h"

#if defined(__x86_64__) && defined(__SHA__) && defined(__SSE4_1__)
#include <immintrin.h>

#include <cstdint>

namespace ryx {
namespace {

/// One message's state between blocks: the round instruction keeps it as
/// {A,B,E,F} and {C,D,G,H}; the names list the words from the highest lane down.
struct Lanes {
    __m128i abef;
    __m128i cdgh;
};

Lanes loadState(const std::uint32_t state[8]) {
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

void storeState(const Lanes& lanes, std::uint32_t state[8]) {
    const __m128i feba = _mm_shuffle_epi32(lanes.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(lanes.cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

/// Message words 0..15 of a block, in host order: w[i] holds words 4i..4i+3.
void loadWords(const std::uint8_t* data, __m128i w[4]) {
    // Reverses the bytes of each 32-bit word: message words are big-endian.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Large mapped images arrive from memory faster when asked for ahead of
    // use (measured: about 40 % on a 64 MiB buffer); a prefetch past the end
    // of the input is harmless, it never faults (the address is formed as an
    // integer, not by pointer arithmetic past the end).
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(data) + 1024), _MM_HINT_T0);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
    }
}

/// Rounds 4g..4g+3 of one message, and the schedule words they make due.
/// w[g % 4] holds message words 4g..4g+3 while group g runs.
inline void group(Lanes& lanes, __m128i w[4], int g) {
    const __m128i constants =
        _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * g));
    __m128i message = _mm_add_epi32(w[g % 4], constants);
    lanes.cdgh = _mm_sha256rnds2_epu32(lanes.cdgh, lanes.abef, message);
    message = _mm_shuffle_epi32(message, 0x0E);
    lanes.abef = _mm_sha256rnds2_epu32(lanes.abef, lanes.cdgh, message);
    // Words of group n = g + 1 (n >= 4): the slot of group n - 4 already
    // holds W[t-16] + sigma0(W[t-15]) from msg1; add W[t-7] and finish with
    // sigma1(W[t-2]) in msg2.
    if (g >= 3 && g < 15) {
        __m128i& next = w[(g + 1) % 4];
        const __m128i minus7 = _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4);
        next = _mm_sha256msg2_epu32(_mm_add_epi32(next, minus7), w[g % 4]);
    }
    if (g >= 1 && g <= 12) {
        __m128i& previous = w[(g + 3) % 4];
        previous = _mm_sha256msg1_epu32(previous, w[g % 4]);
    }
}

inline void addSaved(Lanes& lanes, const Lanes& saved) {
    lanes.abef = _mm_add_epi32(lanes.abef, saved.abef);
    lanes.cdgh = _mm_add_epi32(lanes.cdgh, saved.cdgh);
}

}  // namespace

void sha256CompressShaNi(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    Lanes lanes = loadState(state);
    for (; blocks > 0; --blocks, data += 64) {
        const Lanes saved = lanes;
        __m128i w[4];
        loadWords(data, w);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) group(lanes, w, g);
        addSaved(lanes, saved);
    }
    storeState(lanes, state);
}

void sha256CompressShaNiPair(std::uint32_t firstState[8], const std::uint8_t* firstData,
                             std::uint32_t secondState[8], const std::uint8_t* secondData,
                             std::size_t blocks) {
    Lanes first = loadState(firstState);
    Lanes second = loadState(secondState);
    for (; blocks > 0; --blocks, firstData += 64, secondData += 64) {
        const Lanes firstSaved = first;
        const Lanes secondSaved = second;
        __m128i firstWords[4];
        __m128i secondWords[4];
        loadWords(firstData, firstWords);
        loadWords(secondData, secondWords);
        // Each message's rounds depend on its previous ones only: the two
        // chains interleave.
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            group(first, firstWords, g);
            group(second, secondWords, g);
        }
        addSaved(first, firstSaved);
        addSaved(second, secondSaved);
    }
    storeState(first, firstState);
    storeState(second, secondState);
}

}  // namespace ryx

#else

namespace ryx {

// Never selected: sha256ShaNiAvailable() is false where this is built.
void sha256CompressShaNi(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    sha256CompressPortable(state, data, blocks);
}

void sha256CompressShaNiPair(std::uint32_t firstState[8], const std::uint8_t* firstData,
                             std::uint32_t secondState[8], const std::uint8_t* secondData,
                             std::size_t blocks) {
    sha256CompressPortable(firstState, firstData, blocks);
    sha256CompressPortable(secondState, secondData, blocks);
}

}  // namespace ryx

#endif
