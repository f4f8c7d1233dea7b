/*
 * Runs one GET through libcurl and judges the answer. get() sets up the handle and a Transfer on
 * its stack; while curl_easy_perform runs, onHeader collects the Content-Range, and onBody checks
 * status and range at its first call before it passes data to the sink. Afterwards get() combines
 * curl's code with what the callbacks noted to tell success, a refused answer, a stop by the sink
 * and a failure worth another try. The calls share one handle, so they must not overlap on one
 * fetcher.
 */
#include "update/http_fetch.h"

#include <curl/curl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ryx {
namespace {

/// State of one GET, shared with curl's callbacks.
struct Transfer {
    const BodySink* sink = nullptr;
    CURL* handle = nullptr;
    std::optional<ByteRequest> range;
    // The three are set and cleared together, so onBody tests only rangeFirst before it reads the
    // others.
    std::optional<std::uint64_t> rangeFirst;
    std::optional<std::uint64_t> rangeLast;
    std::optional<std::uint64_t> rangeTotal;
    std::uint64_t received = 0;
    std::uint64_t expected = 0;  ///< bytes a 206 announced
    bool checkedStart = false;
    bool stoppedBySink = false;
    std::string refusal;  ///< why the answer was refused from its headers
};

/// Content-Range of the last response (curl calls this for every response of
/// a redirect chain, so a status line starts afresh).
std::size_t onHeader(char* text, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string line(text, length);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer.rangeFirst.reset();
        transfer.rangeLast.reset();
        transfer.rangeTotal.reset();
        return length;
    }
    constexpr std::string_view kName = "content-range:";
    if (line.size() > kName.size() && strncasecmp(line.c_str(), kName.data(), kName.size()) == 0) {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::uint64_t total = 0;
        if (std::sscanf(line.c_str() + kName.size(), " bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64, &first, &last,
                        &total) == 3) {
            transfer.rangeFirst = first;
            transfer.rangeLast = last;
            transfer.rangeTotal = total;
        }
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer.checkedStart) {
        transfer.checkedStart = true;
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206) {
            // The range asked for, or its part up to the end of a shorter file.
            const bool matches = transfer.range && transfer.rangeFirst &&
                                 *transfer.rangeFirst == transfer.range->offset &&
                                 *transfer.rangeLast >= *transfer.rangeFirst &&
                                 *transfer.rangeLast < *transfer.rangeTotal &&
                                 (*transfer.rangeLast + 1 - *transfer.rangeFirst == transfer.range->length ||
                                  (*transfer.rangeLast + 1 == *transfer.rangeTotal &&
                                   *transfer.rangeLast + 1 - *transfer.rangeFirst < transfer.range->length));
            // Asked for 65536 bytes at 0, a 40000-byte file may answer 0-39999/40000; the same
            // 0-39999 with a larger total is refused.
            if (!matches) {
                transfer.refusal = "the server answered another range than the one asked for";
                return 0;
            }
            transfer.expected = *transfer.rangeLast + 1 - *transfer.rangeFirst;
        } else if (status != 200) {
            transfer.refusal = "HTTP status " + std::to_string(status);
            return 0;
        }
    }
    // Returning anything but length makes curl abort with a write error; the flag tells get() that
    // the sink was the cause.
    if (!(*transfer.sink)(reinterpret_cast<const std::uint8_t*>(data), length)) {
        transfer.stoppedBySink = true;
        return 0;
    }
    // Counted after the sink took it, so a chunk the sink refused is not part of received.
    transfer.received += length;
    return length;
}

// curl's global setup must come before the handles; call_once also covers fetchers made on several
// threads.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connection and transfer failures may pass by themselves. The rest, such as a host name that does
// not resolve, counts as final.
bool isTransient(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

}  // namespace

HttpFetcher::HttpFetcher(std::string url, FetchLimits limits) : url_(std::move(url)), limits_(limits) {
    initializeCurlOnce();
    handle_ = curl_easy_init();
}

HttpFetcher::~HttpFetcher() {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

FetchResult HttpFetcher::get(std::optional<ByteRequest> range, const BodySink& sink) {
    FetchResult result;
    CURL* curl = static_cast<CURL*>(handle_);
    if (curl == nullptr) {
        result.error = "cannot start libcurl";
        return result;
    }
    // A range of no bytes cannot be written as first-last, since its end would come before its
    // start. It succeeds without a request.
    if (range && range->length == 0) {
        result.ok = true;
        result.status = 206;
        return result;
    }
    Transfer transfer;
    transfer.sink = &sink;
    transfer.handle = curl;
    transfer.range = range;
    char errorText[CURL_ERROR_SIZE] = {};
    std::string rangeText;
    if (range) {
        // The last byte is inclusive: 65536 bytes from 0 are "0-65535".
        rangeText = std::to_string(range->offset) + "-" + std::to_string(range->offset + range->length - 1);
    }

    // Drops the options of the last call, whose pointers led to that call's stack, but keeps open
    // connections for reuse.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits_.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits_.connectTimeoutSeconds);
    // Less than 1 byte per second for stallSeconds ends the transfer as a timeout; the total time
    // has no limit.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits_.stallSeconds);
    // Statuses from 400 up make curl_easy_perform fail, so that an error page is not taken for the
    // file.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "ryx-update");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (range) curl_easy_setopt(curl, CURLOPT_RANGE, rangeText.c_str());

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.received = transfer.received;
    result.stoppedBySink = transfer.stoppedBySink;
    if (result.status == 206 && transfer.rangeTotal) {
        result.fileSize = transfer.rangeTotal;
    } else if (result.status == 200) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
            result.fileSize = static_cast<std::uint64_t>(length);
        }
    }
    if (code != CURLE_OK) {
        // The refusal comes first, because curl itself saw only a write error, whose text would
        // hide the cause.
        if (!transfer.refusal.empty()) {
            result.error = transfer.refusal;
        } else if (code == CURLE_HTTP_RETURNED_ERROR) {
            result.error = "HTTP status " + std::to_string(result.status);
            result.transient = result.status >= 500;
        } else {
            result.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
            result.transient = isTransient(code);
        }
        return result;
    }
    if (!transfer.checkedStart) {
        // An empty body: a 200 of an empty file, or a 206 that brought nothing.
        if (result.status != 200 || range) {
            result.error = "the server sent an empty answer";
            result.transient = true;
            return result;
        }
    }
    // Compares with the length from Content-Range, so that 60000 of 65536 announced bytes are not
    // taken as complete even when curl reports success.
    if (result.status == 206 && result.received != transfer.expected) {
        result.error = "the answer ended after " + std::to_string(result.received) + " of " +
                       std::to_string(transfer.expected) + " bytes";
        result.transient = true;
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace ryx
