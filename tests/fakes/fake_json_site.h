#pragma once
// A small web API on the loopback interface: each path answers with a fixed status and body,
// "{{SITE}}" in a body is replaced by the site's own base URL, and every request is recorded
// (path, query parameters, headers and body) so tests can check what a client sent.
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

class FakeJsonSite {
  public:
    FakeJsonSite();
    ~FakeJsonSite();
    FakeJsonSite(const FakeJsonSite&) = delete;
    FakeJsonSite& operator=(const FakeJsonSite&) = delete;

    std::string base_url() const;  // http://127.0.0.1:PORT
    // Answers GET and POST on `path`; unknown paths get 404.
    void route(const std::string& path, std::string body, int status = 200);

    // A file part of a multipart form.
    struct FormFile {
        std::string filename, content_type, content;
    };
    struct Request {
        std::string method, path, body;
        std::map<std::string, std::string> params;
        std::map<std::string, std::string> headers;
        std::map<std::string, FormFile> files;  // by field name
    };
    std::vector<Request> requests() const;

  private:
    struct Answer {
        int status;
        std::string body;
    };
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> routes_;
    std::vector<Request> requests_;
};

}  // namespace lumora::fakes
