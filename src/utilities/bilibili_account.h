#pragma once
// The Bilibili subscription account: logs in with the user's session cookies, keeps them in
// web_data (the credential file protected with the secrets key, mode 0600), mirrors them into
// the per-site cookie store so the agent's Bilibili tool can use them, fetches the followed
// uploaders and checks them for new videos. No user interface; the network operations block and
// belong on worker threads. Several workers share one account: one mutex guards the credential
// and the followings, network calls run outside it on a snapshot, and their outcome is merged
// back under it.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_file.h"
#include "utilities/bilibili_api.h"

namespace lumora::bilibili {

// The sub-state file's form of an uploader: the six fields under their own names, in order.
json to_json(const UPInfo& up);
// Fields that are missing or of the wrong kind take their defaults.
UPInfo up_from_json(const json& j);

class BilibiliAccount : public Subscription {
  public:
    struct Options {
        std::shared_ptr<Api> api;                   // null: no client (network operations give nothing)
        std::function<void(double seconds)> sleep;  // the pause between uploaders
    };
    // The HTTP client on the configured hosts and a real pause.
    static Options default_options();

    BilibiliAccount();
    explicit BilibiliAccount(Options options);
    BilibiliAccount(const BilibiliAccount&) = delete;
    BilibiliAccount& operator=(const BilibiliAccount&) = delete;

    // ---- files (web_data of the application directory) ----
    static QString credential_path();  // bilibili_credential.json
    static QString sub_state_path();   // bilibili_sub_state.json
    static QString cookie_path();      // the site's file in the per-site cookie store

    static bool save_credential(const Credential& credential);
    static bool export_to_web_cookies(const Credential& credential);
    static std::optional<Credential> load_from_web_cookies();
    static std::optional<Credential> load_credential();
    static bool delete_credential();
    // Parses a browser Cookie header. Throws only on an unexpected failure.
    static std::optional<Credential> login_by_cookie(const std::string& cookie_str);
    static std::optional<Credential> login_by_fields(const std::string& sessdata, const std::string& bili_jct,
                                                     const std::string& buvid3,
                                                     const std::string& dedeuserid = std::string());
    static std::string format_update_result(const UpdateCheckResult& result);

    // ---- state (copies taken under the lock) ----
    bool is_logged_in() const override;
    std::optional<std::int64_t> uid() const override;
    std::optional<Credential> credential() const;
    std::vector<UPInfo> followings() const override;

    bool init_from_saved();
    void adopt_credential(const Credential& credential, bool reload_followings) override;

    // ---- network operations ----
    std::vector<UPInfo> fetch_followings(int max_pages = 50, OperationFailure* failure = nullptr) override;
    // With no `since_ts` the threshold is now minus two hours.
    UpdateCheckResult check_updates(std::optional<double> since_ts = std::nullopt,
                                    OperationFailure* failure = nullptr) override;
    std::vector<VideoUpdate> check_single_up(std::int64_t uid);

    // The followings of the sub-state file (empty when missing or unreadable).
    std::vector<UPInfo> load_sub_state() const;

    static constexpr int kPageSize = 100;
    static constexpr int kVideosPerCheck = 5;
    static constexpr double kDefaultWindowS = 7200.0;
    static constexpr double kPauseS = 0.3;

  private:
    void save_sub_state_locked();

    Options _options;
    mutable std::mutex _mutex;
    std::optional<Credential> _credential;
    std::optional<std::int64_t> _uid;
    std::vector<UPInfo> _followings;
    bool _loaded = false;
};

// The process's account, made on first use; shared so that a worker keeps the one it started with.
std::shared_ptr<BilibiliAccount> get_account();
// Drops it: the next get_account() makes a fresh, logged-out one.
void reset_account();
// get_account() after init_from_saved().
std::shared_ptr<BilibiliAccount> quick_setup();
// The service over the process's account and the session files above, as the panel reaches it.
std::shared_ptr<SubscriptionService> account_service();
// Test seam: how get_account() makes the account (empty restores the default).
void set_account_factory(std::function<std::shared_ptr<BilibiliAccount>()> factory);

}  // namespace lumora::bilibili
