#pragma once
// The Bilibili web API on the loopback interface, in the real answers' shapes: the navigation
// endpoint with its daily signing keys (wbi_img), the followings of a user page by page, and an
// uploader's videos behind the published request signing, which the fake checks the way the
// service does (a wrong w_rid is refused with code -403). Every request is recorded; single
// uploaders can be made to fail.
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace lumora::fakes {

class FakeBilibili {
  public:
    using json = nlohmann::ordered_json;

    FakeBilibili();
    ~FakeBilibili();
    FakeBilibili(const FakeBilibili&) = delete;
    FakeBilibili& operator=(const FakeBilibili&) = delete;

    std::string base_url() const;  // http://127.0.0.1:PORT

    // The keys the navigation endpoint hands out (as the file names of wbi_img's addresses).
    void set_wbi_keys(const std::string& img_key, const std::string& sub_key);
    // The session the followings endpoint accepts (empty: any).
    void set_session(const std::string& sessdata);

    void add_following(long long uid, const std::string& name, const std::string& face = "",
                       const std::string& sign = "");
    // Leaves "total" out of the followings answers.
    bool omit_total = false;
    struct Video {
        std::string bvid, title, author;
        long long created = 0;
        std::string length = "03:25";
        long long play = 0;
    };
    // Listed newest first, as the service does.
    void add_video(long long uid, Video video);
    // Requests for this uploader's videos answer HTTP 500.
    void fail_uploader(long long uid);

    struct Request {
        std::string path;
        std::map<std::string, std::string> params;
        std::map<std::string, std::string> headers;
    };
    std::vector<Request> requests() const;
    std::vector<Request> requests_to(const std::string& path) const;
    void clear_requests();

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string img_key_ = "7cd084941338484aae1ad9425b84077c";
    std::string sub_key_ = "4932caff0ff746eab6f01bf08b70ac45";
    std::string session_;
    struct Following {
        long long uid;
        std::string name, face, sign;
    };
    std::vector<Following> followings_;
    std::map<long long, std::vector<Video>> videos_;
    std::set<long long> failing_;
    std::vector<Request> requests_;
};

}  // namespace lumora::fakes
