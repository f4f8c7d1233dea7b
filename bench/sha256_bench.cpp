// Throughput of our two SHA-256 compressions and of OpenSSL's EVP SHA-256 over
// the same buffers. Run a Release build; the accelerated path should reach at
// least 0.95 x OpenSSL. The blocks rows hash a buffer as the block verifier
// does, as digests of 4 KiB blocks: one at a time, and two at a time.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "integrity/sha256.h"
#include "integrity/sha256_engine.h"

namespace {

// One vector serves every benchmark and only grows, so it may be longer than asked for: callers
// must hash `size` bytes, not data.size(). Growing can move the storage and end earlier pointers,
// which is why each benchmark fetches its pointer anew before its timed loop. Nothing locks the
// vector, so these benchmarks must stay single-threaded.
const std::vector<std::uint8_t>& buffer(std::size_t size) {
    static std::vector<std::uint8_t> data;
    if (data.size() < size) {
        // The fixed seed and the refill from the first byte give the same leading bytes at any
        // size, so rows and runs hash equal data.
        std::mt19937 random(1);
        data.resize(size);
        for (std::uint8_t& byte : data) {
            byte = static_cast<std::uint8_t>(random());
        }
    }
    return data;
}

// The engine is chosen through shared state, not passed to Sha256, so it must be selected before
// the first hash is made.
void hashOurs(benchmark::State& state, ryx::Sha256Engine engine) {
    if (!ryx::selectSha256Engine(engine)) {
        state.SkipWithError("SHA extensions not available");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* data = buffer(size).data();
    for (auto _ : state) {
        // Setup and finishing are timed along with the update, as they are in the OpenSSL loop.
        ryx::Sha256 hash;
        hash.update(data, size);
        ryx::Sha256Digest digest;
        hash.finish(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    // Back to Auto, so that the blocks rows, which select no engine, don't inherit this one.
    ryx::selectSha256Engine(ryx::Sha256Engine::Auto);
}

void portable(benchmark::State& state) { hashOurs(state, ryx::Sha256Engine::Portable); }
void shaNi(benchmark::State& state) { hashOurs(state, ryx::Sha256Engine::ShaNi); }

constexpr std::size_t kVerityBlock = 4096;

void blocksOneByOne(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* data = buffer(size).data();
    for (auto _ : state) {
        // 1 MiB gives 256 digests. A tail shorter than a block would be skipped but still counted
        // as processed, so sizes must be multiples of 4096.
        for (std::size_t at = 0; at + kVerityBlock <= size; at += kVerityBlock) {
            ryx::Sha256 hash;
            hash.update(data + at, kVerityBlock);
            ryx::Sha256Digest digest;
            hash.finish(digest);
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void blocksInPairs(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* data = buffer(size).data();
    for (auto _ : state) {
        // Each step takes 8192 bytes, so 1 MiB gives 128 pairs; here sizes must be multiples of
        // two blocks, or a last single block goes unhashed.
        for (std::size_t at = 0; at + 2 * kVerityBlock <= size; at += 2 * kVerityBlock) {
            ryx::Sha256Digest first;
            ryx::Sha256Digest second;
            ryx::sha256Pair(data + at, data + at + kVerityBlock, kVerityBlock, first, second);
            benchmark::DoNotOptimize(first);
            benchmark::DoNotOptimize(second);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void openssl(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* data = buffer(size).data();
    // Allocated once outside the loop to keep the allocation out of the timing; EVP_DigestInit_ex
    // restarts the same context in each iteration.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(context.get(), data, size);
        EVP_DigestFinal_ex(context.get(), digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kOneMiB = 1 << 20;
constexpr std::int64_t kSixtyFourMiB = 64 << 20;

}  // namespace

BENCHMARK(portable)->Arg(kOneMiB)->Arg(kSixtyFourMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(shaNi)->Arg(kOneMiB)->Arg(kSixtyFourMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(blocksOneByOne)->Arg(kOneMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(blocksInPairs)->Arg(kOneMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(openssl)->Arg(kOneMiB)->Arg(kSixtyFourMiB)->Unit(benchmark::kMillisecond);
