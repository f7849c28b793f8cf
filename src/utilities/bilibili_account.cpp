/*
 * Keeps the process's account for the site: its credential, numeric uid and followed uploaders.
 * Credentials move between an encrypted credential file, the web cookie file and login strings
 * through static helpers. A BilibiliAccount guards its state with its own mutex. Network methods
 * copy what they need under the lock, call the injected API without it, then merge results into
 * the current list and persist it to the subscription state file. get_account hands out one shared
 * instance until reset_account, and init_from_saved fills it from disk once.
 */
#include "utilities/bilibili_account.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>
#include <algorithm>
#include <map>
#include <stdexcept>

#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/secret.h"
#include "platform/text_util.h"
#include "utilities/web_cookies.h"

Q_LOGGING_CATEGORY(lcBilibili, "bilibili_account")

namespace lumora::bilibili {

namespace {

using text::q;

QString web_data_dir() {
    return config::data_dir(QStringLiteral("web_data"));
}

// Local ISO-8601 time with microseconds and no zone, as the files record it.
std::string iso_now() {
    // Qt has no microsecond field, so a literal 000 follows the milliseconds: 12:34:56.789 is
    // written as 12:34:56.789000.
    return clock::now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000")).toStdString();
}

// Gives an empty string when the key is missing or its value is not a string, so get never meets a
// wrong type.
std::string text_member(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty or all-whitespace string gives an empty result; otherwise the same six whitespace
// characters are cut from both ends.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::string();
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// The session's registrable domain, so that the cookies cover every host of the site.
std::string cookie_domain() {
    std::string host = web_host();
    const auto last = host.rfind('.');
    if (last != std::string::npos && last > 0) {
        const auto before = host.rfind('.', last - 1);
        if (before != std::string::npos) host = host.substr(before + 1);
    }
    return "." + host;
}

// Process-wide account and optional factory; every shown access to these two, and to the mutex
// itself, holds g_account_mutex.
std::mutex g_account_mutex;
std::shared_ptr<BilibiliAccount> g_account;
std::function<std::shared_ptr<BilibiliAccount>()> g_factory;

}  // namespace

// ---- records ----

json to_json(const UPInfo& up) {
    // Uses exactly the keys up_from_json reads, so a saved following list round-trips.
    json j = json::object();
    j["uid"] = up.uid;
    j["name"] = up.name;
    j["face"] = up.face;
    j["sign"] = up.sign;
    j["last_check_ts"] = up.last_check_ts;
    j["latest_bvid"] = up.latest_bvid;
    return j;
}

// A non-object gives a default UPInfo, and each field keeps its default when missing or of the
// wrong type. uid must be an integer, while last_check_ts accepts any JSON number.
UPInfo up_from_json(const json& j) {
    UPInfo up;
    if (!j.is_object()) return up;
    if (const auto it = j.find("uid"); it != j.end() && it->is_number_integer())
        up.uid = it->get<std::int64_t>();
    up.name = text_member(j, "name");
    up.face = text_member(j, "face");
    up.sign = text_member(j, "sign");
    if (const auto it = j.find("last_check_ts"); it != j.end() && it->is_number())
        up.last_check_ts = it->get<double>();
    up.latest_bvid = text_member(j, "latest_bvid");
    return up;
}

// ---- account ----

BilibiliAccount::Options BilibiliAccount::default_options() {
    Options o;
    o.api = std::make_shared<HttpApi>();
    // Seconds are truncated to whole milliseconds: 0.5 sleeps 500 ms, and anything under 0.001
    // does not wait.
    o.sleep = [](double seconds) { QThread::msleep(static_cast<unsigned long>(seconds * 1000)); };
    return o;
}

BilibiliAccount::BilibiliAccount() : BilibiliAccount(default_options()) {}

BilibiliAccount::BilibiliAccount(Options options) : _options(std::move(options)) {
    // A missing sleep becomes a no-op so check_updates can call it unconditionally; a missing api
    // is instead tested by each network method before use.
    if (!_options.sleep) _options.sleep = [](double) {};
}

QString BilibiliAccount::credential_path() {
    return QDir(web_data_dir()).filePath(QStringLiteral("bilibili_credential.json"));
}

QString BilibiliAccount::sub_state_path() {
    return QDir(web_data_dir()).filePath(QStringLiteral("bilibili_sub_state.json"));
}

QString BilibiliAccount::cookie_path() {
    // The same path serves both export_to_web_cookies and load_from_web_cookies.
    return web::cookie_file_for_host(config::get_base_dir(), web_host());
}

// The keys are the cookie names, so load_credential can rebuild the credential through
// from_cookies. The JSON is sealed with secret::protect, written atomically and then limited to
// owner read and write. Any failure, thrown or reported, is logged and returned as false.
bool BilibiliAccount::save_credential(const Credential& c) {
    try {
        json j = json::object();
        j["SESSDATA"] = c.sessdata;
        j["bili_jct"] = c.bili_jct;
        j["buvid3"] = c.buvid3;
        j["buvid4"] = c.buvid4;
        j["DedeUserID"] = c.dedeuserid;
        j["ac_time_value"] = c.ac_time_value;
        j["saved_at"] = iso_now();
        std::string sealed;
        QString error;
        if (!secret::protect(jsonfile::dump(j), &sealed, &error))
            throw std::runtime_error("无法加密凭据: " + error.toStdString());
        const QString path = credential_path();
        if (!files::write_atomic(path, QByteArray::fromStdString(sealed), &error))
            throw std::runtime_error(error.toStdString());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        qCDebug(lcBilibili).noquote() << QStringLiteral("凭据已保存");
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("保存凭据失败: %1").arg(text::error_text(e));
        return false;
    }
}

// Writes one cookie per non-empty value of c.cookies(), all scoped to the registrable domain and
// path / and marked secure. An error from the cookie writer is logged and returned as false.
bool BilibiliAccount::export_to_web_cookies(const Credential& c) {
    try {
        json list = json::array();
        const std::string domain = cookie_domain();
        for (const auto& [name, value] : c.cookies()) {
            if (value.empty()) continue;
            json cookie = json::object();
            cookie["name"] = name;
            cookie["value"] = value;
            cookie["domain"] = domain;
            cookie["path"] = "/";
            // The site's own scripts read the user id; the session cookies stay out of their reach.
            cookie["httpOnly"] = name != "DedeUserID";
            cookie["secure"] = true;
            list.push_back(std::move(cookie));
        }
        web::write_cookie_file(cookie_path(), list);
        qCInfo(lcBilibili).noquote() << QStringLiteral("已导出 Cookie");
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("导出 Cookie 失败: %1").arg(text::error_text(e));
        return false;
    }
}

// Gives none when the file is absent, when no record named SESSDATA has a non-empty value, or when
// from_cookies leaves sessdata empty. Records that are not objects or have no name are skipped,
// and a later record with the same name overwrites an earlier one.
std::optional<Credential> BilibiliAccount::load_from_web_cookies() {
    try {
        const QString path = cookie_path();
        if (!QFileInfo::exists(path)) return std::nullopt;
        const json list = web::read_cookie_file(path);
        std::map<std::string, std::string> cookies;
        for (const json& record : list) {
            if (!record.is_object()) continue;
            const std::string name = text_member(record, "name");
            if (name.empty()) continue;
            cookies[name] = text_member(record, "value");
        }
        const auto it = cookies.find("SESSDATA");
        if (it == cookies.end() || it->second.empty()) return std::nullopt;
        Credential c = Credential::from_cookies(cookies);
        if (c.sessdata.empty()) return std::nullopt;
        return c;
    } catch (const std::exception& e) {
        qCWarning(lcBilibili).noquote()
            << QStringLiteral("从 web_data 加载 Cookie 失败: %1").arg(text::error_text(e));
        return std::nullopt;
    }
}

// Accepts both a sealed file and plain JSON, since only text that secret::is_protected recognises
// is unprotected. Every string member, whatever its key, is passed to from_cookies, including the
// saved_at stamp.
std::optional<Credential> BilibiliAccount::load_credential() {
    try {
        const QString path = credential_path();
        if (!QFileInfo::exists(path)) return std::nullopt;
        QByteArray bytes;
        QString error;
        if (!files::read_all(path, &bytes, &error)) throw std::runtime_error(error.toStdString());
        // Trimming keeps surrounding whitespace, such as a final newline, away from is_protected
        // and the JSON parser.
        std::string text = bytes.trimmed().toStdString();
        if (secret::is_protected(text)) {
            std::string plain;
            if (!secret::unprotect(text, &plain, &error))
                throw std::runtime_error("无法解密凭据: " + error.toStdString());
            text = std::move(plain);
        }
        std::string parse_error;
        const auto j = jsonfile::parse(text, &parse_error);
        if (!j || !j->is_object()) throw std::runtime_error("凭据文件格式错误: " + parse_error);
        std::map<std::string, std::string> cookies;
        for (const auto& [key, value] : j->items())
            if (value.is_string()) cookies[key] = value.get<std::string>();
        Credential c = Credential::from_cookies(cookies);
        // A file without a usable SESSDATA is treated like a missing file, but with a warning.
        if (c.sessdata.empty()) {
            qCWarning(lcBilibili).noquote() << QStringLiteral("凭据文件存在但 SESSDATA 为空");
            return std::nullopt;
        }
        return c;
    } catch (const std::exception& e) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("加载凭据失败: %1").arg(text::error_text(e));
        return std::nullopt;
    }
}

// Returns false both when there was no file and when removal failed; only the failed removal is
// logged.
bool BilibiliAccount::delete_credential() {
    const QString path = credential_path();
    if (!QFileInfo::exists(path)) return false;
    if (!QFile::remove(path)) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("删除凭据文件失败");
        return false;
    }
    qCInfo(lcBilibili).noquote() << QStringLiteral("凭据文件已删除");
    return true;
}

// Parses a header-style string such as SESSDATA=x; bili_jct=y. Pieces are split on ';', trimmed,
// and split at their first '=', so a value may itself contain '='. Pieces without '=' are ignored,
// and a repeated name keeps its last value.
std::optional<Credential> BilibiliAccount::login_by_cookie(const std::string& cookie_str) {
    try {
        std::map<std::string, std::string> cookies;
        std::size_t start = 0;
        // The <= lets a last piece without a trailing ';' be read. An empty string yields one
        // empty piece, which is skipped.
        while (start <= cookie_str.size()) {
            std::size_t end = cookie_str.find(';', start);
            if (end == std::string::npos) end = cookie_str.size();
            const std::string piece = trim(cookie_str.substr(start, end - start));
            start = end + 1;
            const auto eq = piece.find('=');
            if (eq == std::string::npos) continue;
            cookies[trim(piece.substr(0, eq))] = trim(piece.substr(eq + 1));
        }
        const auto it = cookies.find("SESSDATA");
        if (it == cookies.end() || it->second.empty()) {
            qCWarning(lcBilibili).noquote() << QStringLiteral("Cookie 中未找到 SESSDATA");
            return std::nullopt;
        }
        Credential c = Credential::from_cookies(cookies);
        // The credential is returned even when from_cookies left sessdata empty; only the success
        // log depends on it.
        if (!c.sessdata.empty()) qCInfo(lcBilibili).noquote() << QStringLiteral("Cookie 登录成功");
        return c;
    } catch (const std::exception& e) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("Cookie 登录失败: %1").arg(text::error_text(e));
        // Unlike the other loaders, a failure here is logged and then passed on to the caller.
        throw;
    }
}

std::optional<Credential> BilibiliAccount::login_by_fields(const std::string& sessdata,
                                                           const std::string& bili_jct,
                                                           const std::string& buvid3,
                                                           const std::string& dedeuserid) {
    try {
        // Any exception from Credential::from_fields is logged and turned into none.
        return Credential::from_fields(sessdata, bili_jct, buvid3, dedeuserid);
    } catch (const std::exception& e) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("字段登录失败: %1").arg(text::error_text(e));
        return std::nullopt;
    }
}

// Builds a header with the total count, a blank line, then one group per uploader that has videos.
// Each group starts with an @ line named by its first video's author. Each video adds two lines:
// title, publication time and a play count shown only when non-zero, then the URL. A blank line
// ends each group. For two videos from one uploader: header, blank, @ line, four video lines,
// blank.
std::string BilibiliAccount::format_update_result(const UpdateCheckResult& result) {
    if (result.new_videos.empty()) return "[" + result.check_time + "] 暂无新视频更新";
    std::vector<std::string> lines;
    lines.push_back("[" + result.check_time + "] 发现 " + std::to_string(result.new_videos.size()) +
                    " 个新视频:");
    lines.emplace_back();
    for (const auto& [uid, videos] : result.up_updates) {
        if (videos.empty()) continue;
        lines.push_back("  @" + videos.front().author + ":");
        for (const VideoUpdate& v : videos) {
            const std::string play = v.play != 0 ? "  播放: " + std::to_string(v.play) : std::string();
            lines.push_back("    - " + v.title + " (" + publication_time(v.pubdate).toStdString() + ")" +
                            play);
            lines.push_back("      " + video_url(v.bvid));
        }
        lines.emplace_back();
    }
    return text::join(lines, "\n");
}

// ---- state ----

bool BilibiliAccount::is_logged_in() const {
    // Each getter returns a copy taken under the mutex, so callers never hold references into the
    // shared state.
    std::lock_guard<std::mutex> lock(_mutex);
    return _credential.has_value();
}

std::optional<std::int64_t> BilibiliAccount::uid() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _uid;
}

std::optional<Credential> BilibiliAccount::credential() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _credential;
}

std::vector<UPInfo> BilibiliAccount::followings() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _followings;
}

bool BilibiliAccount::init_from_saved() {
    {
        // The file is loaded only once per account. After the first attempt, successful or not,
        // later calls just report whether a credential is held.
        std::lock_guard<std::mutex> lock(_mutex);
        if (_loaded) return _credential.has_value();
    }
    // The file is read without the lock; adopt_credential takes it again to store the result.
    const auto c = load_credential();
    if (!c) {
        std::lock_guard<std::mutex> lock(_mutex);
        _loaded = true;
        return false;
    }
    adopt_credential(*c, true);
    const auto id = uid();
    qCInfo(lcBilibili).noquote() << QStringLiteral("已加载保存的凭据 (uid=%1)")
                                        .arg(id ? QString::number(*id) : QStringLiteral("None"));
    return true;
}

void BilibiliAccount::adopt_credential(const Credential& credential, bool reload_followings) {
    std::vector<UPInfo> saved;
    // The state file is read before locking, so disk access never happens under _mutex. With
    // reload_followings false the current following list stays.
    if (reload_followings) saved = load_sub_state();
    std::lock_guard<std::mutex> lock(_mutex);
    _credential = credential;
    // A DedeUserID that is no number names no user we could ask about.
    _uid = parse_uid(credential.dedeuserid);
    _loaded = true;
    if (reload_followings) _followings = std::move(saved);
}

// An absent or unreadable file gives an empty list, and only the unreadable case is logged. Only
// object entries of a followings array are kept.
std::vector<UPInfo> BilibiliAccount::load_sub_state() const {
    const QString path = sub_state_path();
    if (!QFileInfo::exists(path)) return {};
    const jsonfile::ReadResult r = jsonfile::read(path);
    if (r.status != jsonfile::ReadStatus::Ok) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("加载关注列表状态失败: %1").arg(r.error);
        return {};
    }
    std::vector<UPInfo> out;
    if (r.value.is_object())
        if (const auto it = r.value.find("followings"); it != r.value.end() && it->is_array())
            for (const json& item : *it)
                if (item.is_object()) out.push_back(up_from_json(item));
    return out;
}

// Reads _uid and _followings directly, so the caller must already hold _mutex, as every caller in
// this file does. An unknown uid is stored as null. A failed write is only logged, leaving memory
// ahead of the file.
void BilibiliAccount::save_sub_state_locked() {
    json j = json::object();
    j["uid"] = _uid ? json(*_uid) : json(nullptr);
    j["updated_at"] = iso_now();
    json list = json::array();
    for (const UPInfo& up : _followings) list.push_back(to_json(up));
    j["followings"] = std::move(list);
    QString error;
    if (!jsonfile::write(sub_state_path(), j, &error))
        qCWarning(lcBilibili).noquote() << QStringLiteral("保存关注列表状态失败: %1").arg(error);
}

// ---- network ----

std::vector<UPInfo> BilibiliAccount::fetch_followings(int max_pages, OperationFailure* failure) {
    // Credential and uid are copied so the paged requests run without holding the lock.
    std::optional<Credential> cred;
    std::optional<std::int64_t> uid;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        cred = _credential;
        uid = _uid;
    }
    if (!cred) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("未登录，无法获取关注列表");
        return {};
    }
    // A credential without a numeric uid, or no API, returns empty without counting an attempt.
    if (!uid || !_options.api) return {};
    // The whole fetch counts as one attempt, however many pages it takes.
    if (failure) failure->attempted = 1;
    try {
        std::vector<UPInfo> collected;
        // The loop stops at max_pages, at an empty or unparsable page, or once the collected count
        // reaches the total the server reports. With pages of 50 and a total of 120, it would stop
        // after the third page.
        for (int pn = 1; pn <= max_pages; ++pn) {
            const auto page = parse_followings(_options.api->followings(*cred, *uid, pn, kPageSize));
            if (!page || page->items.empty()) break;
            for (const Following& f : page->items) {
                UPInfo up;
                up.uid = f.uid;
                up.name = f.name;
                up.face = f.face;
                up.sign = f.sign;
                collected.push_back(std::move(up));
            }
            if (static_cast<std::int64_t>(collected.size()) >= page->total) break;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        // Carried over at the end, so a check that finished meanwhile keeps what it recorded.
        for (UPInfo& up : collected)
            for (const UPInfo& old : _followings)
                if (old.uid == up.uid) {
                    up.last_check_ts = old.last_check_ts;
                    up.latest_bvid = old.latest_bvid;
                    break;
                }
        // The stored list is replaced whole: uploaders no longer followed drop out, and new ones
        // start without a check time or latest video.
        _followings = collected;
        save_sub_state_locked();
        return collected;
    } catch (const std::exception& e) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("获取关注列表失败: %1").arg(text::error_text(e));
        if (failure) {
            failure->failed = 1;
            failure->cause = plain_failure(e);
        }
        // On failure the caller gets the previously stored list, copied under the lock again.
        return followings();
    }
}

UpdateCheckResult BilibiliAccount::check_updates(std::optional<double> since_ts, OperationFailure* failure) {
    UpdateCheckResult result;
    // Local time used only for display in the result and its formatted text.
    result.check_time = clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    std::optional<Credential> cred;
    std::vector<UPInfo> ups;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        cred = _credential;
        ups = _followings;
    }
    // An empty list is tested before login, so it returns without a warning even when logged out.
    if (ups.empty()) {
        qCInfo(lcBilibili).noquote() << QStringLiteral("关注列表为空，跳过更新检查");
        return result;
    }
    if (!cred) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("未登录，无法检查更新");
        return result;
    }
    if (!_options.api) return result;
    try {
        const double now = static_cast<double>(clock::now().toMSecsSinceEpoch()) / 1000.0;
        // Without since_ts, videos created within the last kDefaultWindowS seconds count as new. A
        // since_ts of exactly 0 instead takes only each uploader's first listed video.
        const double threshold = since_ts ? *since_ts : now - kDefaultWindowS;
        std::vector<UPInfo> checked;
        for (const UPInfo& up : ups) {
            std::vector<Video> videos;
            // Each uploader is one attempt. A failed request is counted, only the first failure's
            // cause is kept, and that uploader's saved state is left untouched.
            if (failure) ++failure->attempted;
            try {
                videos = parse_videos(_options.api->user_videos(*cred, up.uid, 1, kVideosPerCheck));
            } catch (const std::exception& e) {
                qCWarning(lcBilibili).noquote() << QStringLiteral("检查 UP主 %1 (uid=%2) 更新失败: %3")
                                                       .arg(q(up.name))
                                                       .arg(up.uid)
                                                       .arg(text::error_text(e));
                if (failure && failure->failed++ == 0) failure->cause = plain_failure(e);
                continue;
            }
            std::vector<VideoUpdate> fresh;
            for (std::size_t i = 0; i < videos.size(); ++i) {
                const Video& v = videos[i];
                const bool is_new = threshold == 0 ? i == 0 : static_cast<double>(v.created) > threshold;
                if (!is_new) continue;
                VideoUpdate u;
                u.bvid = v.bvid;
                u.title = v.title;
                // A video without an author falls back to the followed uploader's name.
                u.author = v.author.empty() ? up.name : v.author;
                u.uid = up.uid;
                u.pubdate = v.created;
                u.length = v.length;
                u.play = v.play;
                fresh.push_back(std::move(u));
            }
            // Only uploaders whose request returned videos get a new check time and latest bvid.
            // The first listed video is taken as the latest, and its author, when present, renames
            // the uploader.
            if (!videos.empty()) {
                UPInfo seen = up;
                seen.last_check_ts = now;
                seen.latest_bvid = videos.front().bvid;
                if (!videos.front().author.empty()) seen.name = videos.front().author;
                checked.push_back(std::move(seen));
            }
            if (!fresh.empty()) {
                result.new_videos.insert(result.new_videos.end(), fresh.begin(), fresh.end());
                // Grouped under the uid as text, the shape format_update_result iterates.
                result.up_updates.emplace_back(std::to_string(up.uid), std::move(fresh));
            }
            // The pause follows every uploader whose request succeeded, the last one included;
            // failed requests skip it through continue.
            _options.sleep(kPauseS);
        }
        std::lock_guard<std::mutex> lock(_mutex);
        // Merged into the list as it is now: a refresh may have replaced it during the check.
        for (UPInfo& current : _followings)
            for (const UPInfo& seen : checked)
                if (seen.uid == current.uid) {
                    current.last_check_ts = seen.last_check_ts;
                    current.latest_bvid = seen.latest_bvid;
                    current.name = seen.name;
                    break;
                }
        save_sub_state_locked();
    } catch (const std::exception& e) {
        qCWarning(lcBilibili).noquote() << QStringLiteral("检查更新失败: %1").arg(text::error_text(e));
        if (failure) {
            // An error outside the per-uploader handling marks every attempt so far as failed,
            // counting at least one even if none had started.
            failure->attempted = std::max(failure->attempted, 1);
            failure->failed = failure->attempted;
            failure->cause = plain_failure(e);
        }
    }
    return result;
}

// Returns the uploader's listed videos that are newer than its last check and differ from its
// recorded latest bvid. Errors are logged and give an empty result.
std::vector<VideoUpdate> BilibiliAccount::check_single_up(std::int64_t uid) {
    std::vector<VideoUpdate> out;
    try {
        if (!_options.api) return out;
        Credential cred;
        std::string latest;
        double last_ts = 0.0;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_credential) cred = *_credential;
            for (const UPInfo& up : _followings)
                if (up.uid == uid) {
                    latest = up.latest_bvid;
                    last_ts = up.last_check_ts;
                    break;
                }
        }
        const double now = static_cast<double>(clock::now().toMSecsSinceEpoch()) / 1000.0;
        // A stored latest bvid or a positive check time is enough. Only an uploader with neither,
        // including a uid not in the list, falls back to the default window.
        if (latest.empty() && !(last_ts > 0)) last_ts = now - kDefaultWindowS;
        const auto videos = parse_videos(_options.api->user_videos(cred, uid, 1, kVideosPerCheck));
        for (const Video& v : videos) {
            // At most kVideosPerCheck updates are returned.
            if (out.size() == static_cast<std::size_t>(kVideosPerCheck)) break;
            if (!(static_cast<double>(v.created) > last_ts)) continue;
            if (!latest.empty() && v.bvid == latest) continue;
            VideoUpdate u;
            u.bvid = v.bvid;
            u.title = v.title;
            u.author = v.author;
            u.uid = uid;
            u.pubdate = v.created;
            u.length = v.length;
            u.play = v.play;
            out.push_back(std::move(u));
        }
        if (!videos.empty()) {
            std::lock_guard<std::mutex> lock(_mutex);
            // Every entry with that uid is updated, and nothing is saved when the request returned
            // no videos.
            for (UPInfo& up : _followings)
                if (up.uid == uid) {
                    up.last_check_ts = now;
                    up.latest_bvid = videos.front().bvid;
                }
            save_sub_state_locked();
        }
        return out;
    } catch (const std::exception& e) {
        qCWarning(lcBilibili).noquote()
            << QStringLiteral("检查单个UP主更新失败 (uid=%1): %2").arg(uid).arg(text::error_text(e));
        return {};
    }
}

// ---- the process's account ----

std::shared_ptr<BilibiliAccount> get_account() {
    // Built on the first call by the installed factory, or as a default account. Later calls
    // return the same pointer until reset_account.
    std::lock_guard<std::mutex> lock(g_account_mutex);
    if (!g_account) g_account = g_factory ? g_factory() : std::make_shared<BilibiliAccount>();
    return g_account;
}

void reset_account() {
    std::lock_guard<std::mutex> lock(g_account_mutex);
    // Drops only the process's reference: holders of the old pointer keep their object, and the
    // next get_account builds a new one.
    g_account.reset();
}

std::shared_ptr<BilibiliAccount> quick_setup() {
    auto account = get_account();
    // Loads the saved credential only on the account's first init_from_saved; later calls reuse
    // that outcome.
    account->init_from_saved();
    return account;
}

void set_account_factory(std::function<std::shared_ptr<BilibiliAccount>()> factory) {
    std::lock_guard<std::mutex> lock(g_account_mutex);
    // Takes effect at the next creation; an account that already exists is kept.
    g_factory = std::move(factory);
}

namespace {

// The panel's way to the account functions above.
class ProcessAccounts : public SubscriptionService {
  public:
    // Holds no state and forwards each call to the static helpers or the process account, so every
    // instance behaves the same.
    std::shared_ptr<Subscription> account() override { return get_account(); }
    void reset_account() override { bilibili::reset_account(); }
    std::optional<Credential> load_from_web_cookies() override {
        return BilibiliAccount::load_from_web_cookies();
    }
    std::optional<Credential> load_credential() override { return BilibiliAccount::load_credential(); }
    std::optional<Credential> login_by_cookie(const std::string& cookie) override {
        return BilibiliAccount::login_by_cookie(cookie);
    }
    bool save_credential(const Credential& credential) override {
        return BilibiliAccount::save_credential(credential);
    }
    bool export_to_web_cookies(const Credential& credential) override {
        return BilibiliAccount::export_to_web_cookies(credential);
    }
    bool delete_credential() override { return BilibiliAccount::delete_credential(); }
};

}  // namespace

std::shared_ptr<SubscriptionService> account_service() {
    // A new forwarding object per call; all of them reach the same process account.
    return std::make_shared<ProcessAccounts>();
}

}  // namespace lumora::bilibili
