#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace ryx::test {

/// How the test server answers.
struct ServerSettings {
    bool ranges = true;          ///< false: every answer is the whole file (max_ranges 0)
    std::string limitRate;       ///< nginx limit_rate, e.g. "200k"; empty: no limit
};

/// nginx on 127.0.0.1 on a free port, with a configuration of its own in a
/// temporary directory, serving the files of `root()`; stopped on destruction.
class HttpServer {
public:
    explicit HttpServer(ServerSettings settings = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// The directory the server serves.
    std::string root() const { return directory_.file("www"); }
    /// "http://127.0.0.1:PORT/" + `name`.
    std::string url(const std::string& name) const;
    /// Body bytes sent so far, summed over the access log.
    std::uint64_t bytesSent() const;
    /// Requests logged so far.
    std::size_t requests() const;
    /// Ends the server now (SIGKILL); later requests find no one listening.
    void kill();

private:
    TempDir directory_{"ryx-http"};
    int port_ = 0;
    std::unique_ptr<Subprocess> process_;
};

}  // namespace ryx::test
