#pragma once
// The Bilibili subscriptions as the subscription panel sees them: the session, the followed
// uploaders, the new videos, and the process's one account with its session files. The account
// (utilities/bilibili_account.h, over the agent module's HTTP client) lives in the agent
// module; the panel reaches it through the agent runtime and these interfaces only, so the
// windows module links nothing of the network.
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/export.h"
#include "platform/env_table.h"
#include "platform/json_file.h"

namespace lumora::bilibili {

// The session of a logged-in user, as the site's cookies hold it.
struct Credential {
    std::string sessdata;
    std::string bili_jct;
    std::string buvid3;
    std::string buvid4;
    std::string dedeuserid;
    std::string ac_time_value;

    static Credential from_fields(const std::string& sessdata, const std::string& bili_jct,
                                  const std::string& buvid3, const std::string& dedeuserid = std::string());
    // Keys are the cookie names; any other key is ignored.
    static Credential from_cookies(const std::map<std::string, std::string>& cookies);
    // (cookie name, value) in the site's order: SESSDATA, bili_jct, buvid3, buvid4, DedeUserID,
    // ac_time_value; empty values included.
    std::vector<std::pair<std::string, std::string>> cookies() const;
    // "name=value; ..." of the non-empty cookies, for the Cookie header.
    std::string cookie_header() const;
    // The values that must be scrubbed from any text that could be logged.
    std::vector<std::string> secrets() const;
};

struct UPInfo {
    std::int64_t uid = 0;
    std::string name;
    std::string face;
    std::string sign;
    double last_check_ts = 0.0;
    std::string latest_bvid;
};

struct VideoUpdate {
    std::string bvid;
    std::string title;
    std::string author;
    std::int64_t uid = 0;
    std::int64_t pubdate = 0;
    json length = 0;
    std::int64_t play = 0;
};

struct UpdateCheckResult {
    std::string check_time;  // local "YYYY-MM-DD HH:MM:SS"
    std::vector<VideoUpdate> new_videos;
    // uid as decimal text -> that uploader's new videos, in the order checked.
    std::vector<std::pair<std::string, std::vector<VideoUpdate>>> up_updates;
};

// How a network operation went wrong, for callers that must tell a user: the operations still
// answer as before (the previous followings, the result as far as it got).
struct OperationFailure {
    int attempted = 0;  // requests made (one per uploader for a check)
    int failed = 0;
    std::string cause;  // the first failure in plain words (see plain_failure)
    bool all_failed() const { return failed > 0 && failed >= attempted; }
};

// Local "MM-DD HH:MM" of a publication time, or "未知时间" when it is no date.
inline QString publication_time(std::int64_t pubdate) {
    // Beyond the years a calendar date can name, the time has no date to show.
    if (pubdate < -62135596800LL || pubdate > 253402300799LL) return QStringLiteral("未知时间");
    const QDateTime t = QDateTime::fromSecsSinceEpoch(pubdate, Qt::LocalTime);
    if (!t.isValid() || t.date().year() < 1 || t.date().year() > 9999) return QStringLiteral("未知时间");
    return t.toString(QStringLiteral("MM-dd HH:mm"));
}

// The site's address (BILIBILI_WEB_BASE), else the service's own; no trailing slash.
inline std::string web_base() {
    std::string base = env::value("BILIBILI_WEB_BASE", "https://www.bilibili.com");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The address of a video's page.
inline std::string video_url(const std::string& bvid) {
    return web_base() + "/video/" + bvid;
}

// One subscription account. The network operations block and belong on worker threads;
// several workers may share the account.
class LUMORA_API Subscription {
  public:
    virtual ~Subscription() = default;
    virtual bool is_logged_in() const = 0;
    virtual std::optional<std::int64_t> uid() const = 0;
    virtual std::vector<UPInfo> followings() const = 0;
    virtual void adopt_credential(const Credential& credential, bool reload_followings) = 0;
    virtual std::vector<UPInfo> fetch_followings(int max_pages = 50, OperationFailure* failure = nullptr) = 0;
    // With no `since_ts` the threshold is now minus two hours.
    virtual UpdateCheckResult check_updates(std::optional<double> since_ts = std::nullopt,
                                            OperationFailure* failure = nullptr) = 0;
};

// The process's account and the session's files (the protected credential file and the
// per-site cookie store the agent's Bilibili tool reads). The file operations block.
class LUMORA_API SubscriptionService {
  public:
    virtual ~SubscriptionService() = default;
    // The process's account, made on first use; a worker keeps the one it started with.
    virtual std::shared_ptr<Subscription> account() = 0;
    // Drops it: the next account() is a fresh, logged-out one.
    virtual void reset_account() = 0;
    virtual std::optional<Credential> load_from_web_cookies() = 0;
    virtual std::optional<Credential> load_credential() = 0;
    // Parses a browser Cookie header.
    virtual std::optional<Credential> login_by_cookie(const std::string& cookie) = 0;
    virtual bool save_credential(const Credential& credential) = 0;
    virtual bool export_to_web_cookies(const Credential& credential) = 0;
    virtual bool delete_credential() = 0;
};

}  // namespace lumora::bilibili
