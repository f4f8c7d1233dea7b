#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ryx {

/// Limits of every HTTP transfer.
struct FetchLimits {
    long connectTimeoutSeconds = 15;
    /// A transfer that moves no byte for this long is given up.
    long stallSeconds = 30;
    long maxRedirects = 10;
};

/// Takes the body's bytes as they arrive; false stops the transfer.
using BodySink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

/// A byte range of a request: `length` bytes from `offset`.
struct ByteRequest {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

/// What one GET brought.
struct FetchResult {
    bool ok = false;
    /// 206: the range asked for; 200: the whole file (the server ignored the
    /// range or none was asked for).
    long status = 0;
    /// The file's size: from Content-Range, else Content-Length of a 200.
    std::optional<std::uint64_t> fileSize;
    /// Bytes handed to the sink.
    std::uint64_t received = 0;
    /// The cause of a failure, e.g. "Couldn't connect to server" or "HTTP status 404".
    std::string error;
    /// Worth another try: a broken or stalled transfer, a server error (5xx).
    bool transient = false;
    /// The sink stopped the transfer.
    bool stoppedBySink = false;
};

/// GETs of one URL over HTTP or HTTPS (the system's certificates), redirects
/// followed, one connection reused between requests.
class HttpFetcher {
public:
    explicit HttpFetcher(std::string url, FetchLimits limits = {});
    ~HttpFetcher();
    HttpFetcher(const HttpFetcher&) = delete;
    HttpFetcher& operator=(const HttpFetcher&) = delete;

    /// GET of `range` (the whole file when empty). A 206 must answer exactly the
    /// range asked for; a 200 hands the sink the whole file from its first byte.
    FetchResult get(std::optional<ByteRequest> range, const BodySink& sink);

    const std::string& url() const { return url_; }

private:
    std::string url_;
    FetchLimits limits_;
    void* handle_ = nullptr;
};

}  // namespace ryx
