#pragma once
// The weather website on the loopback interface: serves the pages of a fixture folder, with
// "{{SITE}}" in them replaced by its own base URL, and 404 for anything else. Extra routes map
// a path to a fixture file (e.g. every county page to one fixture).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace lumora::fakes {

class FakeWeatherSite {
  public:
    explicit FakeWeatherSite(std::string fixture_dir);
    ~FakeWeatherSite();
    FakeWeatherSite(const FakeWeatherSite&) = delete;
    FakeWeatherSite& operator=(const FakeWeatherSite&) = delete;

    std::string base_url() const;  // http://127.0.0.1:PORT
    // Serves `fixture` (relative to the folder) at `path`.
    void route(const std::string& path, const std::string& fixture);

    struct Hit {
        std::string path;
        std::string user_agent;
        int status = 0;
    };
    std::vector<Hit> hits() const;

  private:
    std::string dir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> routes_;
    std::vector<Hit> hits_;
};

}  // namespace lumora::fakes
