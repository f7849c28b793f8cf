/*
 * Turns the parsed short-term buffer file into new-message records in file order, skipping any
 * malformed entry rather than throwing.
 */
#include "layer4ai/buffer_import.h"

#include <QDateTime>

namespace lumora::ai {

std::vector<api::NewMessage> buffer_file_messages(const json& data) {
    std::vector<api::NewMessage> out;
    if (!data.is_object()) return out;
    const auto messages = data.find("current_messages");
    if (messages == data.end() || !messages->is_array()) return out;
    // last_time carries over from one message to the next: with ts values valid, missing, then
    // valid, the middle message takes the first one's time.
    std::int64_t last_time = 0;
    for (const json& m : *messages) {
        if (!m.is_object()) continue;
        const auto role = m.find("role");
        const auto content = m.find("content");
        if (role == m.end() || !role->is_string() || content == m.end() || !content->is_string()) continue;
        const std::string r = role->get<std::string>();
        if (r != "user" && r != "assistant") continue;
        const auto ts = m.find("ts");
        // A ts must parse as an ISO date with milliseconds; an unparsable ts keeps the previous
        // time.
        if (ts != m.end() && ts->is_string()) {
            const QDateTime t =
                QDateTime::fromString(QString::fromStdString(ts->get<std::string>()), Qt::ISODateWithMs);
            if (t.isValid()) last_time = t.toMSecsSinceEpoch();
        }
        api::NewMessage n;
        n.role = r;
        n.text = content->get<std::string>();
        n.time_ms = last_time;
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace lumora::ai
