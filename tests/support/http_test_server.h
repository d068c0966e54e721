#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace lumo::test {

// A cpp-httplib server on a free loopback port, running on its own thread for the life of
// the object. Register handlers through Server() before or after Start().
class HttpTestServer {
  public:
    HttpTestServer() : server_(std::make_unique<httplib::Server>()) {}
    // An HTTPS server with the given certificate and key files.
    HttpTestServer(const std::string& certificate, const std::string& key)
        : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())),
          scheme_("https") {}
    ~HttpTestServer() { Stop(); }

    httplib::Server& Server() { return *server_; }

    bool Start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return server_->is_running();
    }

    void Stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    int Port() const { return port_; }
    std::string Url(const std::string& path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_ = "http";
    std::thread thread_;
    int port_ = 0;
};

}  // namespace lumo::test
