#pragma once
// An HTTPS server on the loopback interface whose certificate is self-signed and made
// fresh on start: a peer that no client may trust.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace lumora::fakes {

class FakeTlsServer {
  public:
    FakeTlsServer();
    ~FakeTlsServer();
    FakeTlsServer(const FakeTlsServer&) = delete;
    FakeTlsServer& operator=(const FakeTlsServer&) = delete;

    int port() const { return port_; }
    std::string url() const;  // https://127.0.0.1:PORT/
    // Requests that got through the handshake and reached a handler.
    int served() const { return served_.load(); }

  private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> served_{0};
};

}  // namespace lumora::fakes
