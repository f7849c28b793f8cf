#pragma once
// The one client of the Bilibili web API, shared by the subscription account and the agent's
// subtitle tool. Hosts are settings (BILIBILI_API_BASE for the API, BILIBILI_WEB_BASE for the
// site), so tests and mirrors can point them elsewhere. Every call blocks and belongs on a
// worker thread. The session cookies travel only to the API host, only over HTTPS (or to this
// machine), and never reach a log line or an error text.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/bilibili_subscriptions.h"
#include "platform/json_file.h"

namespace lumora::bilibili {

// The uid of a DedeUserID cookie: nullopt when it is empty or not a decimal number.
std::optional<std::int64_t> parse_uid(const std::string& dedeuserid);

// ---- the published request signing ("WBI") ----

// The key of a wbi_img address: its file name without the extension.
std::string wbi_key_from_url(const std::string& url);
// The first 32 characters of img_key + sub_key taken in the order of the published table.
std::string wbi_mixin_key(const std::string& img_key, const std::string& sub_key);
// The signed query: the parameters plus wts, characters !'()* dropped from values, sorted by key,
// percent-encoded (upper-case hex, space as %20), then "&w_rid=" + MD5 hex of that text + mixin_key.
std::string wbi_signed_query(std::vector<std::pair<std::string, std::string>> params,
                             const std::string& mixin_key, std::int64_t wts);

// ---- failures ----

// A call to the service that gave no answer. what() keeps the detail for the log (it may be the
// transport's own English words); plain() tells a user what happened and what to do.
class ServiceError : public std::runtime_error {
  public:
    enum class Cause {
        Network,       // no connection: no network, the host unknown or unreachable, a time-out
        LoginExpired,  // the service no longer accepts the session
        Refused,       // the service turned the request down (rate limit, risk control, outage)
        Other,
    };
    ServiceError(Cause cause, const std::string& detail) : std::runtime_error(detail), _cause(cause) {}
    Cause cause() const { return _cause; }
    std::string plain() const;

  private:
    Cause _cause;
};

// The failure's cause in plain Chinese words: a ServiceError's plain(), else what() itself.
std::string plain_failure(const std::exception& e);

// ---- the answers (outside input: no JSON value makes these throw) ----

struct Following {
    std::int64_t uid = 0;
    std::string name;
    std::string face;
    std::string sign;
};
struct FollowingsPage {
    std::vector<Following> items;  // items without a non-zero uid are dropped
    std::int64_t total = 0;        // 0 when missing or not a number
};
// A followings mapping (the "data" of the relation answer): its items under "list", else
// "data", else "result"; each with "mid" (else "uid"), "uname" (else "name"), "face", "sign".
// nullopt when the mapping is empty or not an object, or its list is missing or empty.
std::optional<FollowingsPage> parse_followings(const json& data);

struct Video {
    std::string bvid;
    std::string title;
    std::string author;
    std::int64_t created = 0;
    json length = 0;  // as the service gives it ("03:25" on the web API)
    std::int64_t play = 0;
};
// The videos of a videos mapping ("list" -> "vlist"), or of JSON text of one; newest first as
// the service lists them. Empty when there are none or the answer is not of that form.
std::vector<Video> parse_videos(const json& data);

// (img_key, sub_key) of a navigation answer's data.wbi_img; nullopt when either is missing.
std::optional<std::pair<std::string, std::string>> parse_wbi_keys(const json& nav_answer);

// The "data" of an answer envelope {"code": 0, "data": ...}; throws ServiceError with the
// service's message when code is not 0 or the answer is not an object.
json answer_data(const json& answer);

// ---- the client ----

class Api {
  public:
    virtual ~Api() = default;
    // The "data" of the followings of `uid`, page `pn` (from 1) of `ps` entries.
    virtual json followings(const Credential& credential, std::int64_t uid, int pn, int ps) = 0;
    // The "data" of the uploader's video list (signed), page `pn` of `ps` entries.
    virtual json user_videos(const Credential& credential, std::int64_t uid, int pn, int ps) = 0;
    // A plain GET of an API path with its query; the whole answer. Throws on a failure.
    virtual json get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                     const Credential& credential) = 0;
    // A GET of an address outside the API host (subtitle files): no cookie is sent along.
    virtual json get_foreign(const std::string& url) = 0;
};

class HttpApi : public Api {
  public:
    struct Options {
        std::string api_base;  // scheme, host and port, no trailing slash
        long connect_timeout_s = 10;
        long total_timeout_s = 20;
    };
    static Options default_options();

    HttpApi();
    explicit HttpApi(Options options);

    json followings(const Credential& credential, std::int64_t uid, int pn, int ps) override;
    json user_videos(const Credential& credential, std::int64_t uid, int pn, int ps) override;
    json get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
             const Credential& credential) override;
    json get_foreign(const std::string& url) override;

    // The mixin key, from the cache while it is from today, else from the navigation endpoint.
    std::string mixin_key(const Credential& credential);

  private:
    json request(const std::string& url, const Credential* credential);

    Options _options;
    std::mutex _mutex;
    std::string _mixin_key;
    std::string _mixin_day;  // local date the cached key was fetched
};

// The API host from the settings (BILIBILI_API_BASE), else the service's own.
std::string api_base();
// The site's host, for its cookie file in the per-site cookie store.
std::string web_host();

}  // namespace lumora::bilibili
