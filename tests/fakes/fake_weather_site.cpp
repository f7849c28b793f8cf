/*
 * Serves files from a fixture folder over plain HTTP on the loopback interface, answering every
 * GET path from one handler. The handler maps the path to a file through routes_, reads the file,
 * and fills in the site's own base URL in it. It then logs a Hit. routes_ and hits_ are shared
 * with the test thread under mutex_. As in the other fakes, the constructor blocks until the
 * listening thread is running.
 */
#include "fakes/fake_weather_site.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumora::fakes {

FakeWeatherSite::FakeWeatherSite(std::string fixture_dir) : dir_(std::move(fixture_dir)) {
    server_ = std::make_unique<httplib::Server>();
    server_->Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string file;
        {
            // The lock covers only the route lookup, so route() is not held up while a file is
            // read.
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = routes_.find(req.path);
            // With no route the path is used relative to the folder, e.g. "/forecast.html" becomes
            // "forecast.html".
            file = it != routes_.end() ? it->second : req.path.substr(1);
        }
        std::string body;
        // A name containing ".." is never opened, so a request cannot climb out of the fixture
        // folder.
        if (file.find("..") == std::string::npos) {
            std::ifstream in(dir_ + "/" + file, std::ios::binary);
            if (in) {
                std::ostringstream ss;
                ss << in.rdbuf();
                body = ss.str();
            }
        }
        // A missing file, an unreadable file and an empty fixture file all end up here with an
        // empty body and get the 404 page.
        if (body.empty()) {
            res.status = 404;
            res.set_content("<html><body>404 Not Found</body></html>", "text/html");
        } else {
            const std::string site = base_url();
            // Moving pos past the inserted URL stops the URL from being scanned again. The 8 is
            // the length of "{{SITE}}".
            for (std::size_t pos = 0; (pos = body.find("{{SITE}}", pos)) != std::string::npos;
                 pos += site.size())
                body.replace(pos, 8, site);
            res.set_content(body, "text/html; charset=utf-8");
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A Hit is logged for both outcomes, with the status as the branch above left it.
        hits_.push_back({req.path, req.get_header_value("User-Agent"), res.status});
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on the loopback interface");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeWeatherSite::~FakeWeatherSite() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeWeatherSite::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeWeatherSite::route(const std::string& path, const std::string& fixture) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = fixture;
}

std::vector<FakeWeatherSite::Hit> FakeWeatherSite::hits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_;
}

}  // namespace lumora::fakes
