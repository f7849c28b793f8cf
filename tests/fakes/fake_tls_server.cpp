/*
 * Runs an HTTPS server on the loopback interface whose key and certificate are made fresh in the
 * constructor. Every GET request is answered with fixed text and counted in served_.
 * make_self_signed fills a KeyAndCert holder, which frees both objects when the constructor
 * returns or throws. The constructor returns only once the listening thread reports that it is
 * running, and the destructor stops the server before joining that thread.
 */
#include "fakes/fake_tls_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>

namespace lumora::fakes {
namespace {

struct KeyAndCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // X509_free and EVP_PKEY_free accept null, so a holder that make_self_signed left half-filled
    // is freed without checks.
    ~KeyAndCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void make_self_signed(KeyAndCert& kc) {
    kc.key = EVP_EC_gen("P-256");
    kc.cert = X509_new();
    if (!kc.key || !kc.cert) throw std::runtime_error("cannot make a key pair");
    // The version field counts from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(kc.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(kc.cert), 1);
    // Valid from one minute in the past to one hour ahead, so small clock differences cannot make
    // it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(kc.cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(kc.cert), 3600);
    X509_set_pubkey(kc.cert, kc.key);
    X509_NAME* name = X509_get_subject_name(kc.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // The issuer is set to the subject name, which makes the certificate self-signed.
    X509_set_issuer_name(kc.cert, name);
    if (X509_sign(kc.cert, kc.key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the certificate");
}

}  // namespace

FakeTlsServer::FakeTlsServer() {
    KeyAndCert kc;
    make_self_signed(kc);
    server_ = std::make_unique<httplib::SSLServer>(kc.cert, kc.key);
    if (!server_->is_valid()) throw std::runtime_error("cannot set up the TLS server");
    server_->Get(R"(.*)", [this](const httplib::Request&, httplib::Response& res) {
        ++served_;
        res.set_content("trusted?", "text/plain");
    });
    // Binding first gives the port before any thread starts, and a non-positive result means the
    // bind failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on the loopback interface");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeTlsServer::~FakeTlsServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeTlsServer::url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

}  // namespace lumora::fakes
