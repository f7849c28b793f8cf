#include "fakes/fake_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace lumora::fakes {
namespace {

// Decodes base64 by feeding 6 bits per symbol into val, which keeps only its last 24 bits. bits
// starts at -8, so after two symbols (12 bits) it is 4 and the top 8 of those 12 bits become the
// first byte. Symbols outside the alphabet, such as '=' padding or whitespace, are skipped, and
// leftover bits under a full byte are dropped.
std::string b64decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    int bits = -8;
    for (char c : in) {
        const auto p = chars.find(c);
        if (p == std::string::npos) continue;
        val = ((val << 6) + static_cast<unsigned>(p)) & 0xFFFFFFu;
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

std::string upper(std::string s) {
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "FROM:<a@b>" gives "a@b"; an argument without a '<' before a '>', such as "FROM:a@b", is
// returned whole.
std::string angle_content(const std::string& arg) {
    const auto a = arg.find('<'), b = arg.find('>');
    if (a == std::string::npos || b == std::string::npos || b < a) return arg;
    return arg.substr(a + 1, b - a - 1);
}

// One connection, plain or TLS, read line by line.
class Conn {
  public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    // Clears buf_ so that plain-text bytes already buffered are not read as commands of the TLS
    // session.
    bool start_tls(SSL_CTX* ctx) {
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        buf_.clear();
        return SSL_accept(ssl_) == 1;
    }
    bool tls() const { return ssl_ != nullptr; }
    void send(const std::string& s) {
        if (ssl_)
            SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
        else
            (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    }
    // Lines end only at CRLF, which is removed. A plain socket waits at most 10 s for more bytes
    // and then fails, ending the session; a TLS read has no such timeout here.
    bool read_line(std::string* line) {
        while (true) {
            const auto nl = buf_.find("\r\n");
            if (nl != std::string::npos) {
                *line = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return true;
            }
            if (!ssl_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0) return false;
            }
            char tmp[4096];
            const int n =
                ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    SSL* ssl_ = nullptr;
    std::string buf_;
};

}  // namespace

FakeSmtpServer::FakeSmtpServer(Mode mode, std::string user, std::string password)
    : mode_(mode), user_(std::move(user)), password_(std::move(password)) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a key pair");
    // Version value 2 means an X.509 v3 certificate, which the extensions below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago to an hour ahead, so a client clock slightly behind still accepts
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair<int, const char*>{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
          {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the certificate");

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);

    char tmpl[] = "/tmp/fake_smtp_XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a folder for the certificate");
    dir_ = tmpl;
    ca_file_ = dir_ + "/ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write the certificate");
    PEM_write_X509(f, cert);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);

    // Port 0 lets the kernel pick a free port; getsockname then reads the chosen one into addr.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on the loopback interface");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeSmtpServer::~FakeSmtpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    std::remove(ca_file_.c_str());
    ::rmdir(dir_.c_str());
}

std::vector<FakeSmtpServer::Mail> FakeSmtpServer::mails() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mails_;
}

std::vector<std::string> FakeSmtpServer::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

// The 50 ms poll timeout lets stop_ be seen while no client connects; during a session the loop
// waits until that session ends.
void FakeSmtpServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) session(fd);
    }
}

void FakeSmtpServer::session(int fd) {
    Conn c(fd);
    // In implicit TLS the handshake comes before the greeting; a failed handshake drops the
    // connection.
    if (mode_ == Mode::ImplicitTls && !c.start_tls(ctx_)) return;
    c.send("220 fake.smtp ESMTP ready\r\n");
    std::string login;
    bool authed = false;
    Mail mail;
    std::string line;
    // The login is kept even when the check fails, and a failed later attempt clears an earlier
    // success.
    auto check = [&](const std::string& user, const std::string& pass) {
        authed = user == user_ && pass == password_;
        login = user;
        c.send(authed ? "235 2.7.0 Authentication successful\r\n"
                      : "535 5.7.8 Authentication credentials invalid\r\n");
    };
    while (!stop_ && c.read_line(&line)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the line that starts each command is recorded; AUTH continuation lines and DATA
            // body lines are read directly and not stored.
            commands_.push_back(line);
        }
        const std::string cmd = upper(line.substr(0, line.find(' ')));
        const std::string arg =
            line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1);
        if (cmd == "EHLO" || cmd == "HELO") {
            std::string reply = "250-fake.smtp\r\n";
            // STARTTLS is offered only before the upgrade; AUTH is offered over TLS or in NoTls
            // mode, so a StartTls client must upgrade first. A STARTTLS command in other cases
            // falls through to the 502 reply.
            if (mode_ == Mode::StartTls && !c.tls()) reply += "250-STARTTLS\r\n";
            if (c.tls() || mode_ == Mode::NoTls) reply += "250-AUTH PLAIN LOGIN\r\n";
            c.send(reply + "250 8BITMIME\r\n");
        } else if (cmd == "STARTTLS" && mode_ == Mode::StartTls && !c.tls()) {
            c.send("220 2.0.0 Ready to start TLS\r\n");
            if (!c.start_tls(ctx_)) return;
        } else if (cmd == "AUTH") {
            const std::string mech = upper(arg.substr(0, arg.find(' ')));
            std::string initial =
                arg.find(' ') == std::string::npos ? std::string() : arg.substr(arg.find(' ') + 1);
            if (mech == "PLAIN") {
                if (initial.empty()) {
                    c.send("334 \r\n");
                    if (!c.read_line(&initial)) return;
                }
                const std::string plain = b64decode(initial);
                // The decoded form is authzid NUL user NUL password: "\0bob\0pw" gives a=0, b=4,
                // user "bob", password "pw".
                const auto a = plain.find('\0'), b = plain.find('\0', a + 1);
                if (a == std::string::npos || b == std::string::npos) {
                    c.send("501 5.5.2 Cannot decode\r\n");
                    continue;
                }
                check(plain.substr(a + 1, b - a - 1), plain.substr(b + 1));
            } else if (mech == "LOGIN") {
                // An initial response after LOGIN is taken as the user name, so only the password
                // is prompted for.
                std::string u = initial, p;
                if (u.empty()) {
                    c.send("334 VXNlcm5hbWU6\r\n");
                    if (!c.read_line(&u)) return;
                }
                c.send("334 UGFzc3dvcmQ6\r\n");
                if (!c.read_line(&p)) return;
                check(b64decode(u), b64decode(p));
            } else {
                c.send("504 5.5.4 Unrecognized authentication type\r\n");
            }
        } else if (cmd == "MAIL") {
            // MAIL starts a fresh Mail, so recipients from an earlier message in the same session
            // are not carried over.
            if (!authed) {
                c.send("530 5.7.0 Authentication required\r\n");
                continue;
            }
            mail = Mail{};
            mail.login = login;
            mail.from = angle_content(arg);
            c.send("250 2.1.0 Ok\r\n");
        } else if (cmd == "RCPT") {
            mail.recipients.push_back(angle_content(arg));
            c.send("250 2.1.5 Ok\r\n");
        } else if (cmd == "DATA") {
            c.send("354 End data with <CR><LF>.<CR><LF>\r\n");
            std::string data;
            // Reads until a lone "." and undoes dot-stuffing: "..x" becomes ".x". If the
            // connection drops first, the data read so far is still stored as a mail.
            while (c.read_line(&line) && line != ".")
                data += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
            mail.data = data;
            mail.over_tls = c.tls();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                mails_.push_back(mail);
            }
            c.send("250 2.0.0 Ok: queued\r\n");
        } else if (cmd == "QUIT") {
            c.send("221 2.0.0 Bye\r\n");
            return;
        } else if (cmd == "RSET" || cmd == "NOOP") {
            c.send("250 2.0.0 Ok\r\n");
        } else {
            c.send("502 5.5.2 Error: command not recognized\r\n");
        }
    }
}

}  // namespace lumora::fakes
