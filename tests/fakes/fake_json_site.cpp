/*
 * Serves fixed JSON answers by exact path over loopback HTTP and records every GET or POST,
 * multipart file parts included, for later inspection. Routes and the request log share one mutex.
 * Each answer is looked up when its request arrives, so routes can change while the server runs.
 */
#include "fakes/fake_json_site.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace lumora::fakes {

FakeJsonSite::FakeJsonSite() : server_(std::make_unique<httplib::Server>()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Request seen{req.method, req.path, req.body, {}, {}, {}};
        for (const auto& [k, v] : req.params) seen.params[k] = v;
        for (const auto& [k, v] : req.headers) seen.headers[k] = v;
        // Parts are kept by field name; a repeated field keeps the last part seen.
        for (const auto& [k, v] : req.files) seen.files[k] = FormFile{v.filename, v.content_type, v.content};
        std::lock_guard<std::mutex> lock(mutex_);
        // Requests are recorded before the route lookup, so ones answered 404 are logged too.
        requests_.push_back(std::move(seen));
        // Matching uses the path alone; the query string plays no part.
        const auto it = routes_.find(req.path);
        if (it == routes_.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        std::string body = it->second.body;
        const std::string site = base_url();
        // 8 is the placeholder's length, and stepping past the inserted URL means the new text is
        // never scanned again.
        for (std::size_t p = 0; (p = body.find("{{SITE}}", p)) != std::string::npos; p += site.size())
            body.replace(p, 8, site);
        res.status = it->second.status;
        res.set_content(body, "application/json");
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on the loopback interface");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeJsonSite::~FakeJsonSite() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeJsonSite::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeJsonSite::route(const std::string& path, std::string body, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = Answer{status, std::move(body)};
}

std::vector<FakeJsonSite::Request> FakeJsonSite::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

}  // namespace lumora::fakes
