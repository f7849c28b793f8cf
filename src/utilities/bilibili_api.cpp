/*
 * Implements the shared Bilibili client: credential cookies, request signing with the mixin key,
 * tolerant parsing of the service's answers, and sorting failures by cause. HttpApi::request is
 * the single path every call takes. It adds Referer and User-Agent, and the cookie header when a
 * credential is given, then turns transport and HTTP failures into a ServiceError with a cause.
 * followings and user_videos pass the parsed body through answer_data, which throws on a non-zero
 * envelope code. user_videos first gets the mixin key, which is cached per local day under the
 * client's mutex; on a -403 answer it clears the cache and retries once with a fresh key.
 */
#include "utilities/bilibili_api.h"

#include <QCryptographicHash>
#include <QDate>
#include <QUrl>
#include <algorithm>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/http/http.h"

namespace lumora::bilibili {

namespace {

// Index order for wbi_mixin_key: each entry picks a character position in img_key + sub_key, and
// positions past the end of that text are skipped.
constexpr int kMixinTable[] = {46, 47, 18, 2,  53, 8,  23, 32, 15, 50, 10, 31, 58, 3,  45, 35,
                               27, 43, 5,  49, 33, 9,  42, 19, 29, 28, 14, 39, 12, 38, 41, 13,
                               37, 48, 7,  16, 24, 55, 40, 61, 26, 17, 0,  1,  60, 51, 30, 4,
                               22, 25, 54, 21, 56, 59, 6,  63, 57, 62, 11, 36, 20, 34, 44, 52};

// Answers beyond this size are not a list of followings or five videos.
constexpr std::size_t kMaxBodyBytes = 8u << 20;

// A desktop browser user-agent string, sent with every request together with a Referer of the
// site's base address.
const char* const kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36";

// Reads a member as text, for fields the service may send as a string or a number. Strings come
// back unchanged, numbers and booleans as their JSON text (a uid 123 becomes "123"), and a
// missing, null, array or object member gives an empty string.
std::string text_of(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number() || it->is_boolean()) return it->dump();
    return std::string();
}

// An integer member given as a number or as decimal text (the API does both); 0 otherwise.
std::int64_t int_of(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // Unsigned values above INT64_MAX would wrap when cast, so they map to 0 like any other
    // unusable member.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
    }
    // Floats are truncated toward zero. The ±9.2e18 bounds stay just inside the int64 range so the
    // cast cannot overflow, and NaN fails both comparisons and gives 0.
    if (it->is_number_float()) {
        const double d = it->get<double>();
        return d >= -9.2e18 && d <= 9.2e18 ? static_cast<std::int64_t>(d) : 0;
    }
    // Decimal text goes through parse_uid, so "42" gives 42 while "-1", "4.5" or more than 18
    // digits give 0.
    if (it->is_string()) return parse_uid(it->get<std::string>()).value_or(0);
    return 0;
}

// A pointer to the member, or null when it is absent; callers use it to test presence and kind
// without copying the value.
const json* member(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// ---- credential ----

Credential Credential::from_fields(const std::string& sessdata, const std::string& bili_jct,
                                   const std::string& buvid3, const std::string& dedeuserid) {
    Credential c;
    c.sessdata = sessdata;
    c.bili_jct = bili_jct;
    c.buvid3 = buvid3;
    c.dedeuserid = dedeuserid;
    return c;
}

// A missing cookie name leaves its field empty; names other than these six are ignored.
Credential Credential::from_cookies(const std::map<std::string, std::string>& cookies) {
    const auto get = [&](const char* name) {
        const auto it = cookies.find(name);
        return it == cookies.end() ? std::string() : it->second;
    };
    Credential c;
    c.sessdata = get("SESSDATA");
    c.bili_jct = get("bili_jct");
    c.buvid3 = get("buvid3");
    c.buvid4 = get("buvid4");
    c.dedeuserid = get("DedeUserID");
    c.ac_time_value = get("ac_time_value");
    return c;
}

// The fixed order of the six cookies; cookie_header walks them in this order.
std::vector<std::pair<std::string, std::string>> Credential::cookies() const {
    return {{"SESSDATA", sessdata}, {"bili_jct", bili_jct},     {"buvid3", buvid3},
            {"buvid4", buvid4},     {"DedeUserID", dedeuserid}, {"ac_time_value", ac_time_value}};
}

// Joins the non-empty cookies as name=value separated by "; ". With only sessdata "a" and bili_jct
// "b" set, the result is "SESSDATA=a; bili_jct=b". An all-empty credential gives an empty string,
// which request treats as no cookie.
std::string Credential::cookie_header() const {
    std::string out;
    for (const auto& [name, value] : cookies()) {
        if (value.empty()) continue;
        if (!out.empty()) out += "; ";
        out += name + "=" + value;
    }
    return out;
}

// These values are handed to the HTTP layer as secrets on each request; DedeUserID is not among
// them.
std::vector<std::string> Credential::secrets() const {
    std::vector<std::string> out;
    for (const std::string* v : {&sessdata, &bili_jct, &ac_time_value, &buvid3, &buvid4})
        if (!v->empty()) out.push_back(*v);
    return out;
}

std::optional<std::int64_t> parse_uid(const std::string& dedeuserid) {
    // Refusing more than 18 digits keeps the accumulation below inside int64, because eighteen
    // nines is smaller than INT64_MAX.
    if (dedeuserid.empty() || dedeuserid.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : dedeuserid) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// ---- signing ----

std::string wbi_key_from_url(const std::string& url) {
    const std::string path = url.substr(0, url.find_first_of("?#"));
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

std::string wbi_mixin_key(const std::string& img_key, const std::string& sub_key) {
    const std::string raw = img_key + sub_key;
    std::string out;
    for (const int i : kMixinTable) {
        // Stops at 32 characters; with shorter keys the result is simply shorter.
        if (out.size() == 32) break;
        if (static_cast<std::size_t>(i) < raw.size()) out += raw[static_cast<std::size_t>(i)];
    }
    return out;
}

std::string wbi_signed_query(std::vector<std::pair<std::string, std::string>> params,
                             const std::string& mixin_key, std::int64_t wts) {
    // wts is added before sorting, so it is signed in key order like the other parameters.
    params.emplace_back("wts", std::to_string(wts));
    // stable_sort keeps duplicate keys in the order they were given.
    std::stable_sort(params.begin(), params.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string query;
    for (auto& [key, value] : params) {
        // These characters are removed from values, not encoded. The caller's vector is unaffected
        // because params is taken by value.
        value.erase(
            std::remove_if(value.begin(), value.end(),
                           [](char c) { return c == '!' || c == '\'' || c == '(' || c == ')' || c == '*'; }),
            value.end());
        if (!query.empty()) query += '&';
        query += http::url_encode(key) + "=" + http::url_encode(value);
    }
    // The digest covers the encoded query directly followed by the mixin key, and the key itself
    // is not sent. w_rid is appended after the hashed text, so it is not part of the hash.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(query + mixin_key), QCryptographicHash::Md5)
            .toHex();
    return query + "&w_rid=" + digest.toStdString();
}

// ---- answers ----

std::optional<FollowingsPage> parse_followings(const json& data) {
    // An empty or non-object mapping gives nullopt, as does a list that is absent, null, not an
    // array or empty.
    if (!data.is_object() || data.empty()) return std::nullopt;
    const json* list = nullptr;
    // The first present, non-null member among the three names is taken even when it is not an
    // array; such a page is then refused below.
    for (const char* key : {"list", "data", "result"})
        if (const json* m = member(data, key); m && !m->is_null()) {
            list = m;
            break;
        }
    if (!list || !list->is_array() || list->empty()) return std::nullopt;
    FollowingsPage page;
    page.total = int_of(data, "total");
    for (const json& item : *list) {
        if (!item.is_object()) continue;
        Following f;
        // mid wins whenever it is present, even if its value is unusable; uid is read only when
        // mid is absent. An item whose id comes out as 0 is skipped.
        f.uid = item.contains("mid") ? int_of(item, "mid") : int_of(item, "uid");
        if (f.uid == 0) continue;
        f.name = item.contains("uname") ? text_of(item, "uname") : text_of(item, "name");
        f.face = text_of(item, "face");
        f.sign = text_of(item, "sign");
        page.items.push_back(std::move(f));
    }
    return page;
}

std::vector<Video> parse_videos(const json& data) {
    // The list may arrive as JSON text. It is parsed and recursed on once, and a string inside the
    // string is refused, so the recursion stops after one level.
    if (data.is_string()) {
        const auto parsed = jsonfile::parse(data.get<std::string>());
        return parsed && !parsed->is_string() ? parse_videos(*parsed) : std::vector<Video>();
    }
    std::vector<Video> out;
    if (!data.is_object()) return out;
    const json* list = member(data, "list");
    if (!list || !list->is_object()) return out;
    const json* vlist = member(*list, "vlist");
    if (!vlist || !vlist->is_array()) return out;
    for (const json& v : *vlist) {
        if (!v.is_object()) continue;
        Video video;
        video.bvid = text_of(v, "bvid");
        video.title = text_of(v, "title");
        video.author = text_of(v, "author");
        video.created = int_of(v, "created");
        // length keeps the raw JSON value when it is text or a number; otherwise the default 0
        // stays.
        if (const json* len = member(v, "length"); len && (len->is_string() || len->is_number()))
            video.length = *len;
        video.play = int_of(v, "play");
        out.push_back(std::move(video));
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> parse_wbi_keys(const json& nav_answer) {
    if (!nav_answer.is_object()) return std::nullopt;
    const json* data = member(nav_answer, "data");
    if (!data || !data->is_object()) return std::nullopt;
    const json* img = member(*data, "wbi_img");
    if (!img || !img->is_object()) return std::nullopt;
    const std::string img_key = wbi_key_from_url(text_of(*img, "img_url"));
    const std::string sub_key = wbi_key_from_url(text_of(*img, "sub_url"));
    // An empty key on either side, such as from an address with no file name, means there are no
    // keys.
    if (img_key.empty() || sub_key.empty()) return std::nullopt;
    return std::make_pair(img_key, sub_key);
}

// Cause::Other falls through to what(), so unclassified failures show their detail text.
std::string ServiceError::plain() const {
    switch (_cause) {
        case Cause::Network:
            return "网络不通，连不上 B 站，请检查网络连接";
        case Cause::LoginExpired:
            return "登录已失效，请重新登录";
        case Cause::Refused:
            return "B 站拒绝了请求（访问太频繁或服务暂时不可用），请稍后再试";
        case Cause::Other:
            break;
    }
    return what();
}

std::string plain_failure(const std::exception& e) {
    // dynamic_cast singles out ServiceError; any other exception is shown through its what().
    if (const auto* s = dynamic_cast<const ServiceError*>(&e)) return s->plain();
    return e.what();
}

json answer_data(const json& answer) {
    using Cause = ServiceError::Cause;
    if (!answer.is_object()) throw ServiceError(Cause::Other, "B 站接口返回格式错误");
    const json* code = member(answer, "code");
    // A missing code counts as success. Any code that is not the number 0, including "0" as text,
    // is a failure.
    if (code && !(code->is_number() && code->get<double>() == 0)) {
        std::string message = text_of(answer, "message");
        if (message.empty()) message = "未知错误";
        // -101: not logged in; -352, -412, -509, -799: risk control and rate limits; -5xx: outage.
        const double n = code->is_number() ? code->get<double>() : 0;
        const Cause cause = n == -101 ? Cause::LoginExpired
                            : n == -352 || n == -412 || n == -509 || n == -799 || n <= -500 ? Cause::Refused
                                                                                            : Cause::Other;
        throw ServiceError(
            cause, "B 站接口错误 " + (code->is_number() ? code->dump() : std::string("?")) + ": " + message);
    }
    // A success with no data member gives a null json.
    const json* data = member(answer, "data");
    return data ? *data : json();
}

// ---- hosts ----

std::string api_base() {
    std::string base = env::value("BILIBILI_API_BASE", "https://api.bilibili.com");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string web_host() {
    // A web_base that cannot be parsed, or has no host, falls back to the service's own site host.
    const std::string host = QUrl(QString::fromStdString(web_base())).host().toStdString();
    return host.empty() ? "www.bilibili.com" : host;
}

// ---- client ----

HttpApi::Options HttpApi::default_options() {
    Options o;
    o.api_base = api_base();
    return o;
}

HttpApi::HttpApi() : HttpApi(default_options()) {}

HttpApi::HttpApi(Options options) : _options(std::move(options)) {}

json HttpApi::request(const std::string& url, const Credential* credential) {
    http::Request r;
    r.url = url;
    // Every request carries the site's Referer and the browser user-agent, whether or not a
    // credential is given.
    r.headers = {{"Referer", web_base() + "/"}, {"User-Agent", kUserAgent}};
    if (credential) {
        const std::string cookie = credential->cookie_header();
        if (!cookie.empty()) {
            // A session cookie over plain HTTP to another machine could be read on the way.
            if (http::unencrypted_remote(url))
                throw std::runtime_error("拒绝通过未加密的 HTTP 发送 Cookie: " + http::loggable_url(url));
            r.headers.emplace_back("Cookie", cookie);
        }
        // Whenever a credential is given, its values go to the HTTP layer as secrets, even when
        // the cookie header is empty.
        r.secrets = credential->secrets();
    }
    r.connect_timeout_s = _options.connect_timeout_s;
    r.total_timeout_s = _options.total_timeout_s;
    // The idle timeout is set five seconds past the total timeout: 25 s with the defaults.
    r.idle_timeout_s = _options.total_timeout_s + 5;
    r.max_body_bytes = kMaxBodyBytes;
    const http::Response resp = http::perform(r);
    // Failure mapping: connect, timeout and transport errors are Network, and other transport
    // errors are Other. HTTP 401 is LoginExpired; 403, 412, 429 and any 5xx are Refused; any other
    // status is Other.
    if (!resp.ok()) {
        using Cause = ServiceError::Cause;
        Cause cause = Cause::Other;
        if (!resp.transport_ok()) {
            cause = resp.error_kind == http::ErrorKind::Connect ||
                            resp.error_kind == http::ErrorKind::Timeout ||
                            resp.error_kind == http::ErrorKind::Transport
                        ? Cause::Network
                        : Cause::Other;
        } else if (resp.status == 401) {
            cause = Cause::LoginExpired;
        } else if (resp.status == 403 || resp.status == 412 || resp.status == 429 || resp.status >= 500) {
            cause = Cause::Refused;
        }
        throw ServiceError(cause, http::describe_failure(resp, r));
    }
    // A successful response whose body is not JSON still fails, with Cause::Other.
    auto body = jsonfile::parse(resp.body);
    if (!body) throw ServiceError(ServiceError::Cause::Other, "B 站接口返回的不是 JSON");
    return std::move(*body);
}

json HttpApi::get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                  const Credential& credential) {
    std::string url = _options.api_base + path;
    // An empty query adds no question mark.
    if (!query.empty()) url += "?" + http::query_string(query);
    return request(url, &credential);
}

json HttpApi::get_foreign(const std::string& url) {
    // No credential pointer, so foreign addresses get neither a cookie nor secrets.
    return request(url, nullptr);
}

json HttpApi::followings(const Credential& credential, std::int64_t uid, int pn, int ps) {
    // Always asks for descending order; answer_data throws when the envelope reports an error.
    return answer_data(get("/x/relation/followings",
                           {{"vmid", std::to_string(uid)},
                            {"pn", std::to_string(pn)},
                            {"ps", std::to_string(ps)},
                            {"order", "desc"}},
                           credential));
}

std::string HttpApi::mixin_key(const Credential& credential) {
    // The cache is keyed by the local date text, so the first call on a new local day fetches the
    // key again.
    const std::string today = clock::now().date().toString(Qt::ISODate).toStdString();
    {
        // The lock covers only the cache read and the cache write. The fetch runs unlocked, so on
        // a miss two threads may both fetch, and the later write stays.
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_mixin_key.empty() && _mixin_day == today) return _mixin_key;
    }
    // The navigation answer carries the keys whether or not the session is still valid.
    const json nav = request(_options.api_base + "/x/web-interface/nav", &credential);
    // A navigation answer without both keys throws a plain runtime_error, not a ServiceError.
    const auto keys = parse_wbi_keys(nav);
    if (!keys) throw std::runtime_error("B 站接口未返回签名密钥 (wbi_img)");
    const std::string key = wbi_mixin_key(keys->first, keys->second);
    std::lock_guard<std::mutex> lock(_mutex);
    _mixin_key = key;
    _mixin_day = today;
    return key;
}

json HttpApi::user_videos(const Credential& credential, std::int64_t uid, int pn, int ps) {
    const std::string key = mixin_key(credential);
    const std::string query = wbi_signed_query({{"mid", std::to_string(uid)},
                                                {"pn", std::to_string(pn)},
                                                {"ps", std::to_string(ps)},
                                                {"order", "pubdate"}},
                                               key, clock::now().toSecsSinceEpoch());
    // The raw answer is checked for -403 before answer_data, because answer_data would throw on
    // it.
    const json answer = request(_options.api_base + "/x/space/wbi/arc/search?" + query, &credential);
    // A stale key is refused; the keys are fetched again once before giving up.
    if (answer.is_object() && int_of(answer, "code") == -403) {
        {
            // Clearing the key makes mixin_key fetch again even on the same day.
            std::lock_guard<std::mutex> lock(_mutex);
            _mixin_key.clear();
        }
        const std::string fresh = mixin_key(credential);
        const std::string retry = wbi_signed_query({{"mid", std::to_string(uid)},
                                                    {"pn", std::to_string(pn)},
                                                    {"ps", std::to_string(ps)},
                                                    {"order", "pubdate"}},
                                                   fresh, clock::now().toSecsSinceEpoch());
        // The retry is not checked for -403 again; a second refusal is thrown by answer_data.
        return answer_data(request(_options.api_base + "/x/space/wbi/arc/search?" + retry, &credential));
    }
    return answer_data(answer);
}

}  // namespace lumora::bilibili
