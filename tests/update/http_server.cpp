/*
 * Runs a private nginx for update tests and measures what it sent. The constructor writes a
 * configuration into the temporary directory, starts the server on a port that was just free, and
 * probes it until it accepts a connection. The two counters have no state of their own: they parse
 * the access log again on each call, in the format set by that configuration.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_files.h"

namespace ryx::test {
namespace {

/// A port the kernel just handed out on 127.0.0.1 (free a moment ago).
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in `address` is still 0, which asks the kernel to choose one; getsockname then
    // reads back its choice.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    // Closed before returning, since nginx has to bind the same port.
    close(fd);
    return ntohs(address.sin_port);
}

// A bare connect that sends no request, used to tell when the server is listening.
bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

}  // namespace

HttpServer::HttpServer(ServerSettings settings) {
    const std::string dir = directory_.path();
    // "/www" becomes the served root; "/tmp" takes nginx's temporary files, which keeps them
    // within this directory.
    for (const char* sub : {"/www", "/tmp"}) {
        if (mkdir((dir + sub).c_str(), 0755) != 0) throw std::runtime_error("cannot make " + dir + sub);
    }
    // A few tries: the port may be taken between the look-up and nginx's bind.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = freePort();
        std::ostringstream config;
        // With both the daemon and the master process off, nginx stays in the one process started
        // here, so its pid is the server and one SIGKILL ends it. The `bytes` log format writes
        // just two numbers a line, which bytesSent and requests rely on.
        config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
               << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
               << "events { worker_connections 64; }\n"
               << "http {\n  log_format bytes '$status $body_bytes_sent';\n"
               << "  access_log " << dir << "/access.log bytes;\n"
               << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
               << "  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
               << "  scgi_temp_path " << dir << "/tmp;\n"
               << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << dir << "/www;\n"
               << (settings.ranges ? "" : "    max_ranges 0;\n")
               << (settings.limitRate.empty() ? "" : "    limit_rate " + settings.limitRate + ";\n")
               << "  }\n}\n";
        writeFile(dir + "/nginx.conf", config.str());
        ProcessSpec recipe;
        recipe.program = "/usr/sbin/nginx";
        recipe.args = {"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
        auto process = std::make_unique<Subprocess>(recipe);
        // Up to 250 probes 20 ms apart give each attempt about 5 s to start.
        for (int wait = 0; wait < 250; ++wait) {
            if (accepts(port_)) {
                process_ = std::move(process);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(process->pid(), nullptr, WNOHANG) != 0) break;  // it ended: the port was taken
        }
    }
    if (!process_) throw std::runtime_error("nginx did not start; see " + dir + "/error.log");
}

HttpServer::~HttpServer() { kill(); }

// Can be called again, as the destructor does after an explicit call: process_ is null by then.
// The directory stays until the object is destroyed, so the log can still be counted afterwards.
void HttpServer::kill() {
    if (!process_) return;
    process_->sendSignal(SIGKILL);
    process_->wait(std::chrono::seconds(10));
    process_.reset();
}

std::string HttpServer::url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

// A line such as "206 4096" adds 4096. nginx logs a request when it finishes, so a transfer still
// running is not included, and a log that cannot be opened gives 0.
std::uint64_t HttpServer::bytesSent() const {
    std::ifstream log(directory_.file("access.log"));
    std::uint64_t total = 0;
    int status = 0;
    std::uint64_t bytes = 0;
    while (log >> status >> bytes) total += bytes;
    return total;
}

// Reads both numbers of a line for each step, so that the count goes up once per request whatever
// its status.
std::size_t HttpServer::requests() const {
    std::ifstream log(directory_.file("access.log"));
    std::size_t count = 0;
    int status = 0;
    std::uint64_t bytes = 0;
    while (log >> status >> bytes) ++count;
    return count;
}

}  // namespace ryx::test
