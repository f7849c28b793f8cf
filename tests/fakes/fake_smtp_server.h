#pragma once
// An SMTP submission server on the loopback interface, with TLS from the start (like port
// 465) or STARTTLS (like port 587), a fresh self-signed certificate and one account. It keeps
// every message it accepts.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace lumora::fakes {

class FakeSmtpServer {
  public:
    enum class Mode { ImplicitTls, StartTls, NoTls };

    struct Mail {
        std::string login;  // the user name that authenticated
        std::string from;   // envelope sender, without angle brackets
        std::vector<std::string> recipients;
        std::string data;  // the message as received, dot-stuffing undone
        bool over_tls = false;
    };

    FakeSmtpServer(Mode mode, std::string user, std::string password);
    ~FakeSmtpServer();
    FakeSmtpServer(const FakeSmtpServer&) = delete;
    FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

    int port() const { return port_; }
    // PEM file holding the server's certificate, for a client that should trust it.
    std::string ca_file() const { return ca_file_; }
    std::vector<Mail> mails() const;
    // Commands as received (AUTH lines included, for checking what a client sends).
    std::vector<std::string> commands() const;

  private:
    void serve();
    void session(int fd);

    Mode mode_;
    std::string user_, password_;
    SSL_CTX* ctx_ = nullptr;
    std::string dir_, ca_file_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Mail> mails_;
    std::vector<std::string> commands_;
};

}  // namespace lumora::fakes
