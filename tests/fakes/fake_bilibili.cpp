/*
 * Runs an in-process HTTP server on a free loopback port. It answers three GET endpoints: a
 * login-status call carrying two key image URLs, a paged list of followings, and a signed video
 * search; any other path gets 404. Tests fill its state through the setters, which take the mutex,
 * and the handler takes the same mutex to record each request and build its answer. The search
 * endpoint recomputes the signature from its other sorted parameters and the two keys, and answers
 * -403 on a mismatch. The constructor blocks until the server runs; the destructor stops it and
 * joins the thread.
 */
#include "fakes/fake_bilibili.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace lumora::fakes {

namespace {

// Index table: in order, indices within the combined key length pick characters of img_key_ +
// sub_key_, stopping at 32, to form the mix-in used in the signature.
constexpr int kTable[] = {46, 47, 18, 2,  53, 8,  23, 32, 15, 50, 10, 31, 58, 3,  45, 35,
                          27, 43, 5,  49, 33, 9,  42, 19, 29, 28, 14, 39, 12, 38, 41, 13,
                          37, 48, 7,  16, 24, 55, 40, 61, 26, 17, 0,  1,  60, 51, 30, 4,
                          22, 25, 54, 21, 56, 59, 6,  63, 57, 62, 11, 36, 20, 34, 44, 52};

// Returns the digest as lowercase hex, high nibble first, two characters per byte; MD5's 16 bytes
// give 32 characters.
std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Keeps bytes that std::isalnum accepts and - _ . ~ as they are. Every other byte becomes %XX in
// uppercase hex; for example, a space becomes %20. Bytes are read as unsigned char, so UTF-8 bytes
// above 0x7F encode correctly.
std::string encode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A missing or unparsable parameter gives 0. stoll takes a leading number, so "12abc" gives 12.
long long int_param(const httplib::Request& req, const char* name) {
    try {
        return req.has_param(name) ? std::stoll(req.get_param_value(name)) : 0;
    } catch (...) {
        return 0;
    }
}

// Status defaults to 200; the body is sent as application/json.
void answer(httplib::Response& res, const FakeBilibili::json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

}  // namespace

FakeBilibili::FakeBilibili() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        // The request is recorded before any check, so rejected calls also appear in requests().
        Request seen{req.path, {}, {}};
        for (const auto& [k, v] : req.params) seen.params[k] = v;
        for (const auto& [k, v] : req.headers) seen.headers[k] = v;
        // The lock spans the rest of the handler, so state read below cannot change mid-answer.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(seen);
        const std::string cookie = req.has_header("Cookie") ? req.get_header_value("Cookie") : std::string();

        if (req.path == "/x/web-interface/nav") {
            // Logged out or not, the answer carries the day's keys.
            const bool logged_in = cookie.find("SESSDATA=") != std::string::npos;
            // The code is 0 or -101 depending only on whether a SESSDATA= cookie is present, not
            // on its value.
            return answer(res, {{"code", logged_in ? 0 : -101},
                                {"message", logged_in ? "0" : "账号未登录"},
                                {"data",
                                 {{"isLogin", logged_in},
                                  {"wbi_img",
                                   {{"img_url", "https://i0.hdslb.com/bfs/wbi/" + img_key_ + ".png"},
                                    {"sub_url", "https://i0.hdslb.com/bfs/wbi/" + sub_key_ + ".png"}}}}}});
        }
        if (req.path == "/x/relation/followings") {
            // Once set_session has a value, the cookie must contain SESSDATA=<value>; with no
            // session set, any caller is accepted.
            if (!session_.empty() && cookie.find("SESSDATA=" + session_) == std::string::npos)
                return answer(res, {{"code", -101}, {"message", "账号未登录"}, {"ttl", 1}});
            // pn and ps are clamped to at least 1. Example: pn=2, ps=20 returns followings 20 to
            // 39, capped at the list size, and a page past the end gives an empty list.
            const long long pn = std::max(1LL, int_param(req, "pn"));
            const long long ps = std::max(1LL, int_param(req, "ps"));
            json list = json::array();
            for (long long i = (pn - 1) * ps; i < pn * ps && i < static_cast<long long>(followings_.size());
                 ++i) {
                const Following& f = followings_[static_cast<std::size_t>(i)];
                list.push_back({{"mid", f.uid},
                                {"attribute", 2},
                                {"mtime", 1700000000},
                                {"uname", f.name},
                                {"face", f.face},
                                {"sign", f.sign}});
            }
            json data = {{"list", list}, {"re_version", 0}};
            // With omit_total set, data has no total field.
            if (!omit_total) data["total"] = followings_.size();
            return answer(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", data}});
        }
        if (req.path == "/x/space/wbi/arc/search") {
            // The signed text is every parameter except w_rid, sorted by key and then value,
            // encoded, and joined with &. For example, mid=5, ps=30, wts=100 gives
            // "mid=5&ps=30&wts=100".
            std::vector<std::pair<std::string, std::string>> params;
            for (const auto& [k, v] : req.params)
                if (k != "w_rid") params.emplace_back(k, v);
            std::sort(params.begin(), params.end());
            std::string query;
            for (const auto& [k, v] : params)
                query += (query.empty() ? "" : "&") + encode(k) + "=" + encode(v);
            const std::string raw = img_key_ + sub_key_;
            std::string mixin;
            for (const int i : kTable)
                if (mixin.size() < 32 && static_cast<std::size_t>(i) < raw.size()) mixin += raw[i];
            const std::string w_rid = req.has_param("w_rid") ? req.get_param_value("w_rid") : std::string();
            // A missing wts, or a w_rid that differs from md5_hex(query + mixin), is refused
            // before mid is looked at.
            if (!req.has_param("wts") || w_rid != md5_hex(query + mixin))
                return answer(res, {{"code", -403}, {"message", "访问权限不足"}, {"ttl", 1}});
            const long long mid = int_param(req, "mid");
            // Uploaders marked by fail_uploader get code -500 with HTTP status 500.
            if (failing_.count(mid)) return answer(res, {{"code", -500}, {"message", "服务器错误"}}, 500);
            const long long ps = std::max(1LL, int_param(req, "ps"));
            // operator[] copies the uploader's list and creates an empty entry for an unknown mid.
            // stable_sort puts the newest created first and keeps insertion order for ties; at
            // most ps videos are returned.
            std::vector<Video> videos = videos_[mid];
            std::stable_sort(videos.begin(), videos.end(),
                             [](const Video& a, const Video& b) { return a.created > b.created; });
            json vlist = json::array();
            for (std::size_t i = 0; i < videos.size() && static_cast<long long>(i) < ps; ++i) {
                const Video& v = videos[i];
                // aid is 1000 plus the video's position after sorting.
                vlist.push_back({{"aid", 1000 + static_cast<long long>(i)},
                                 {"author", v.author},
                                 {"bvid", v.bvid},
                                 {"comment", 0},
                                 {"created", v.created},
                                 {"length", v.length},
                                 {"mid", mid},
                                 {"play", v.play},
                                 {"title", v.title}});
            }
            return answer(res, {{"code", 0},
                                {"message", "0"},
                                {"ttl", 1},
                                {"data",
                                 {{"list", {{"tlist", json::object()}, {"vlist", vlist}}},
                                  {"page", {{"pn", 1}, {"ps", ps}, {"count", videos.size()}}}}}});
        }
        answer(res, {{"code", -404}, {"message", "啥都木有"}}, 404);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on the loopback interface");
    // Listening runs on thread_, and the constructor spins until is_running, so base_url is usable
    // as soon as construction returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBilibili::~FakeBilibili() {
    // stop ends listen_after_bind on the server thread, which lets the join return.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeBilibili::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeBilibili::set_wbi_keys(const std::string& img_key, const std::string& sub_key) {
    std::lock_guard<std::mutex> lock(mutex_);
    img_key_ = img_key;
    sub_key_ = sub_key;
}

void FakeBilibili::set_session(const std::string& sessdata) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = sessdata;
}

void FakeBilibili::add_following(long long uid, const std::string& name, const std::string& face,
                                 const std::string& sign) {
    std::lock_guard<std::mutex> lock(mutex_);
    followings_.push_back({uid, name, face, sign});
}

void FakeBilibili::add_video(long long uid, Video video) {
    std::lock_guard<std::mutex> lock(mutex_);
    videos_[uid].push_back(std::move(video));
}

void FakeBilibili::fail_uploader(long long uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(uid);
}

std::vector<FakeBilibili::Request> FakeBilibili::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Filters the copy that requests() takes under the lock, so no lock is held while filtering.
std::vector<FakeBilibili::Request> FakeBilibili::requests_to(const std::string& path) const {
    std::vector<Request> out;
    for (const Request& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeBilibili::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

}  // namespace lumora::fakes
