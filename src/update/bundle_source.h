#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/unique_fd.h"
#include "update/http_fetch.h"

namespace ryx {

/// How a read of the new bundle ended.
enum class SourceRead {
    Done,
    /// The source failed; error() says why.
    Failed,
    /// The sink stopped it; the sink knows why.
    Stopped,
};

/// Where a new bundle comes from: an HTTP(S) URL read with range requests, or
/// a local file (the offline update). A server that ignores ranges answers the
/// first request with the whole file, which is then kept in the file the caller
/// names (the bundle being built, whose every byte is checked before use) and
/// read from there.
class BundleSource {
public:
    /// `location` is a URL when it starts with http:// or https://, else a path.
    explicit BundleSource(std::string location, FetchLimits limits = {});
    ~BundleSource();
    BundleSource(const BundleSource&) = delete;
    BundleSource& operator=(const BundleSource&) = delete;

    /// Opens the source and learns the new bundle's size. `wholeCopy` takes the
    /// whole file when a server answers without ranges. False after error().
    bool start(int wholeCopy);
    /// Hands the sink `length` bytes at `offset` in order; a broken transfer is
    /// tried again from where it stopped (at most kAttempts tries in all).
    SourceRead read(std::uint64_t offset, std::uint64_t length, const BodySink& sink);

    std::uint64_t size() const { return size_; }
    /// The first bytes of the file that start() brought and read() hands out
    /// without another request (none for a file or a whole download).
    std::uint64_t startBytes() const { return start_.size(); }
    bool isUrl() const { return fetcher_ != nullptr; }
    /// The whole file came in one answer (the server ignored the range).
    bool wholeDownload() const { return wholeFd_ >= 0; }
    /// Body bytes received from the network, the whole download included.
    std::uint64_t bytesReceived() const { return received_; }
    /// One line: "cannot fetch URL: cause" or "cannot read FILE: cause".
    const std::string& error() const { return error_; }
    const std::string& location() const { return location_; }

    static constexpr int kAttempts = 4;

private:
    SourceRead readFile(int fd, std::uint64_t offset, std::uint64_t length, const BodySink& sink);
    SourceRead fail(const std::string& cause);

    std::string location_;
    std::unique_ptr<HttpFetcher> fetcher_;
    UniqueFd file_;
    int wholeFd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t received_ = 0;
    /// The first bytes of the file, kept from the request that learned its size.
    std::vector<std::uint8_t> start_;
    std::string error_;
};

}  // namespace ryx
