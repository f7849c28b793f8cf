/*
 * Keeps a short-term conversation record on disk as one JSON object: the current messages (role,
 * content, timestamp), a list of archived topic summaries, and the current topic id. The
 * constructor loads any saved state. add_message looks at the time since the previous user message
 * and either archives the current topic, widens the window or resets it, then trims the messages
 * to twice the window. Public methods take mutex_, while the *_locked helpers expect the caller to
 * hold it already. Only save and clear write the file; add_message does not.
 */
#include "layer4ai/conversation_buffer.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUuid>

#include "config/app_config.h"
#include "layer4ai/tool_registry.h"
#include "platform/clock.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcConversationBuffer, "conversation_buffer")

namespace lumora::ai {

namespace {

// A topic id is the first 8 characters of a random UUID written without braces.
std::string new_topic_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toStdString();
}

double seconds_of(const QDateTime& t) {
    return static_cast<double>(t.toMSecsSinceEpoch()) / 1000.0;
}

// Python's datetime.fromisoformat for the forms this file holds.
std::optional<QDateTime> parse_ts(const std::string& text) {
    QDateTime t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
    if (!t.isValid()) return std::nullopt;
    return t;
}

}  // namespace

// Drops the fractional part when milliseconds are zero; otherwise pads them to 3 digits and
// appends "000" to make six digits, so 12:00:05.042 becomes "12:00:05.042000". No time zone is
// written.
std::string ConversationBuffer::format_ts(const QDateTime& t) {
    std::string out = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
    const int ms = t.time().msec();
    if (ms != 0) out += "." + QStringLiteral("%1").arg(ms, 3, 10, QLatin1Char('0')).toStdString() + "000";
    return out;
}

QString ConversationBuffer::default_path() {
    return QDir(config::get_base_dir()).filePath(QStringLiteral("knowledge_files/short_term_buffer.json"));
}

// An empty path selects default_path; the fresh topic id stays only if load finds no saved one.
ConversationBuffer::ConversationBuffer(const QString& path)
    : path_(path.isEmpty() ? default_path() : path), topic_id_(new_topic_id()) {
    load();
}

// A missing file keeps the defaults. Each failed check throws into the catch below, so bad content
// is logged and never escapes the constructor.
void ConversationBuffer::load() {
    if (!QFileInfo::exists(path_)) return;
    const auto read = jsonfile::read(path_);
    try {
        if (read.status != jsonfile::ReadStatus::Ok) throw std::runtime_error(read.error.toStdString());
        const json& data = read.value;
        if (!data.is_object()) throw std::runtime_error("文件内容不是对象");
        if (data.contains("archived_topics")) {
            if (!data["archived_topics"].is_array()) throw std::runtime_error("archived_topics 不是列表");
            archived_ = data["archived_topics"];
        }
        if (data.contains("current_messages")) {
            const json& msgs = data["current_messages"];
            if (!msgs.is_array()) throw std::runtime_error("current_messages 不是列表");
            for (const auto& m : msgs)
                if (!m.is_object()) throw std::runtime_error("消息记录不是对象");
            messages_ = msgs;
        }
        if (data.contains("topic_id") && data["topic_id"].is_string())
            topic_id_ = data["topic_id"].get<std::string>();
        // Scans from the newest message back to the first user message that has a non-empty string
        // ts. The loop stops there even if parsing fails, which leaves last_user_time_ unchanged.
        for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
            if (it->value("role", json()) != "user") continue;
            const auto ts = it->find("ts");
            if (ts == it->end() || !ts->is_string() || ts->get<std::string>().empty()) continue;
            if (const auto t = parse_ts(ts->get<std::string>())) last_user_time_ = seconds_of(*t);
            break;
        }
        qCDebug(lcConversationBuffer).noquote() << QStringLiteral("对话缓冲已恢复: %1 条消息, %2 个归档话题")
                                                       .arg(messages_.size())
                                                       .arg(archived_.size());
    } catch (const std::exception& e) {
        qCWarning(lcConversationBuffer).noquote()
            << QStringLiteral("恢复对话缓冲失败: %1").arg(QString::fromUtf8(e.what()));
    }
}

void ConversationBuffer::add_message(const std::string& role, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    const QDateTime now = clock::now();
    if (role == "user") {
        const double now_s = seconds_of(now);
        // A last_user_time_ of 0 means no earlier user message, so the first one never archives
        // the topic or changes the window. When the gap exceeds TOPIC_SWITCH_THRESHOLD, archiving
        // happens before the push, so the new message opens the new topic.
        if (last_user_time_ > 0) {
            const double gap = now_s - last_user_time_;
            if (gap > TOPIC_SWITCH_THRESHOLD) {
                archive_locked();
            } else if (gap < FOLLOW_UP_THRESHOLD) {
                window_ = EXPANDED_WINDOW;
            } else {
                window_ = DEFAULT_WINDOW;
            }
        }
        last_user_time_ = now_s;
    }
    messages_.push_back(json{{"role", role}, {"content", content}, {"ts", format_ts(now)}});
    // The cap counts messages, so a window of 5 keeps the newest 10 and erases the oldest ones.
    const std::size_t cap = static_cast<std::size_t>(window_) * 2;
    if (messages_.size() > cap)
        messages_.erase(messages_.begin(), messages_.end() - static_cast<std::ptrdiff_t>(cap));
}

// Removes the newest message only when both its role and its content match exactly; otherwise
// nothing changes and the call returns false.
bool ConversationBuffer::retract_last(const std::string& role, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return false;
    const json& last = messages_.back();
    if (last.value("role", json()) != role || last.value("content", json()) != content) return false;
    messages_.erase(messages_.end() - 1);
    return true;
}

// The caller must hold mutex_. Does nothing when there are no messages. The summary is the latest
// assistant reply, cut to 60 code points plus "...", or empty when there is none. Only the newest
// MAX_ARCHIVED_TOPICS entries are kept. window_ is left as it was.
void ConversationBuffer::archive_locked() {
    if (messages_.empty()) return;
    std::string summary;
    try {
        for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
            if (it->value("role", json()) != "assistant") continue;
            const json c = it->value("content", json(""));
            const std::string content = c.is_string() ? c.get<std::string>() : std::string();
            summary = text::code_point_count(content) > 60 ? text::left(content, 60) + "..." : content;
            break;
        }
    } catch (const std::exception&) {
        summary.clear();
    }
    // A message without ts gives null for first_ts or last_ts.
    auto ts_of = [](const json& m) { return m.contains("ts") ? m["ts"] : json(); };
    archived_.push_back(json{{"topic_id", topic_id_},
                             {"summary", summary},
                             {"message_count", messages_.size()},
                             {"first_ts", ts_of(messages_.front())},
                             {"last_ts", ts_of(messages_.back())}});
    if (archived_.size() > MAX_ARCHIVED_TOPICS)
        archived_.erase(archived_.begin(), archived_.end() - MAX_ARCHIVED_TOPICS);
    messages_ = json::array();
    topic_id_ = new_topic_id();
}

std::vector<BufferMessage> ConversationBuffer::get_window_messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BufferMessage> out;
    out.reserve(messages_.size());
    for (const auto& m : messages_) {
        const json role = m.value("role", json(""));
        const json content = m.value("content", json(""));
        // A non-string role becomes empty, and non-string content is turned into text through
        // py_str.
        out.push_back({role.is_string() ? role.get<std::string>() : std::string(),
                       content.is_string() ? content.get<std::string>() : py_str(content)});
    }
    return out;
}

// Archives the current topic rather than discarding it, then writes the file while still holding
// the lock.
void ConversationBuffer::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    archive_locked();
    save_locked();
}

void ConversationBuffer::save() const {
    std::lock_guard<std::mutex> lock(mutex_);
    save_locked();
}

void ConversationBuffer::save_locked() const {
    const json data{{"archived_topics", archived_}, {"current_messages", messages_}, {"topic_id", topic_id_}};
    QString error;
    // A failed mkpath or a failed write is only logged, and the caller gets no signal.
    if (!QDir().mkpath(QFileInfo(path_).absolutePath())) error = QStringLiteral("无法创建目录");
    if (error.isEmpty() && jsonfile::write(path_, data, &error)) return;
    qCWarning(lcConversationBuffer).noquote() << QStringLiteral("保存对话缓冲失败: %1").arg(error);
}

int ConversationBuffer::window_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_;
}
std::string ConversationBuffer::topic_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return topic_id_;
}
json ConversationBuffer::archived_topics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return archived_;
}
json ConversationBuffer::current_messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}
double ConversationBuffer::last_user_time() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_user_time_;
}

}  // namespace lumora::ai
