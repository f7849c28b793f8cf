/*
 * Turns an exception from a model call into Chinese text for the chat. Errors that are not
 * chat::ProviderError get the caller's prefix plus their own message. For provider errors, the
 * transport kind (timeout, connect, cancel, oversize) is answered first, naming the host when it
 * is known. Otherwise the provider's error code is classified into a Cause, and the cause together
 * with the HTTP status picks the message in http_text.
 */
#include "layer4ai/provider_errors.h"

#include "platform/chat/chat_model.h"

namespace lumora::ai {
namespace {

// " host " between Chinese words, nothing when the host is not known.
std::string spaced(const std::string& host) {
    // For example, host h gives " h "; an unknown host adds nothing, so the sentence still reads.
    return host.empty() ? std::string() : " " + host + " ";
}

enum class Cause { Unknown, Key, RateOrQuota, ContextTooLong, ServerError };

// The error object's code/type, as OpenAI-compatible services name them: a stream that already
// answered 200 can only say why it failed there, and a 400 may be a conversation that grew too long.
Cause cause_of_code(const std::string& code) {
    // Case-sensitive substring tests; e.g. "rate_limit_exceeded" gives RateOrQuota, and
    // "invalid_api_key" gives Key.
    auto has = [&code](const char* word) { return code.find(word) != std::string::npos; };
    if (code.empty()) return Cause::Unknown;
    // The order decides overlapping codes: context length is tested first, then rate/quota, key,
    // and server. So "insufficient_quota" is RateOrQuota, and "unauthorized" (it contains "auth")
    // is Key.
    if (has("context_length") || has("context_window") || has("string_above_max_length") ||
        has("tokens_exceeded"))
        return Cause::ContextTooLong;
    if (has("rate_limit") || has("quota") || has("too_many_requests") || has("insufficient_balance") ||
        has("throttl"))
        return Cause::RateOrQuota;
    if (has("auth") || has("api_key") || has("permission")) return Cause::Key;
    if (has("server_error") || has("internal") || has("overloaded") || has("unavailable"))
        return Cause::ServerError;
    return Cause::Unknown;
}

std::string http_text(long status, const std::string& model, Cause cause) {
    // The status suffix appears only for 400 and above; e.g. 429 gives "（HTTP 429）", while a
    // stream that failed after a 200 gets none.
    const std::string code = status >= 400 ? "（HTTP " + std::to_string(status) + "）" : std::string();
    // A cause read from the code wins over the status. For example, a 400 carrying
    // context_length_exceeded gets the conversation-too-long text. Statuses 401/403/404/429/5xx
    // are used only when the cause is Unknown.
    if (cause == Cause::ContextTooLong)
        return "对话太长，超出了模型一次能处理的长度" + code + "。请点「清空」开始新的对话后再试。";
    if (cause == Cause::Key)
        return "模型服务拒绝了访问" + code +
               "，API Key 可能有误、已失效或没有权限。请在右键菜单「模型配置」中检查 API Key。";
    if (cause == Cause::RateOrQuota)
        return "请求太频繁或额度已用完" + code + "。请稍等片刻再试，或检查账户余额与配额。";
    if (cause == Cause::ServerError) return "模型服务暂时出错" + code + "。请稍后再试。";
    if (status == 401 || status == 403)
        return "模型服务拒绝了访问" + code +
               "，API Key 可能有误、已失效或没有权限。请在右键菜单「模型配置」中检查 API Key。";
    if (status == 404)
        return "模型服务找不到模型“" + model + "”或接口地址" + code +
               "。请在「模型配置」中检查模型名称和 Base URL。";
    if (status == 429) return "请求太频繁或额度已用完" + code + "。请稍等片刻再试，或检查账户余额与配额。";
    if (status >= 500) return "模型服务暂时出错" + code + "。请稍后再试。";
    return "模型服务拒绝了这次请求" + code + "。请检查「模型配置」；详细信息已写入日志。";
}

}  // namespace

std::string user_error_text(const std::exception& error, const std::string& model,
                            const std::string& other_prefix) {
    const auto* provider = dynamic_cast<const chat::ProviderError*>(&error);
    if (!provider) return other_prefix + error.what();
    const std::string host = spaced(provider->host());
    // Unlike `host`, `tail` has no trailing space, for sentences where the host is followed
    // directly by a comma.
    const std::string tail = provider->host().empty() ? std::string() : " " + provider->host();
    switch (provider->kind()) {
        case http::ErrorKind::None:
            // None carries no transport failure, so classification continues with the error code
            // and status below the switch.
            break;
        case http::ErrorKind::Timeout:
            return "模型服务" + host + "长时间没有响应。请稍后再试。";
        case http::ErrorKind::Connect:
        case http::ErrorKind::Transport:
            switch (provider->cause()) {
                case http::FailureCause::Resolve:
                    return "无法解析模型服务地址" + tail + "，请检查网络连接和 Base URL。";
                case http::FailureCause::Refused:
                    return "无法连接到模型服务" + tail + "，请确认网络畅通、服务已经启动，并检查 Base URL。";
                case http::FailureCause::Tls:
                    return "无法与模型服务" + host +
                           "建立安全连接（证书或 TLS 出错）。请检查 Base URL 和系统时间。";
                case http::FailureCause::Other:
                    // An unrecognised connect or transport cause falls to the generic
                    // interrupted-connection text after this switch.
                    break;
            }
            return "与模型服务" + host + "的连接中断。请检查网络后重试。";
        case http::ErrorKind::Cancelled:
        case http::ErrorKind::Aborted:
            return "请求已取消。";
        case http::ErrorKind::TooLarge:
            return "模型服务的回复过大，已停止接收。";
    }
    const Cause cause = cause_of_code(provider->code());
    // With no HTTP error status and no recognised code, e.g. a 200 whose body could not be parsed,
    // the reply is reported as unreadable.
    if (provider->status() >= 400 || cause != Cause::Unknown)
        return http_text(provider->status(), model, cause);
    return "模型服务的回复无法读取。请稍后再试；详细信息已写入日志。";
}

}  // namespace lumora::ai
