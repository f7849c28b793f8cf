/*
 * Reads and writes the paint protocol's lines, splits a byte stream into lines and holds the paint
 * window's locked command queue. The main process writes with batch_line and capture_line and
 * reads with parse_output_line; the paint process reads with parse_input_line and answers with
 * capture_reply_line. Bytes from a pipe pass through LineSplitter::feed before either parser sees
 * them.
 */
#include "utilities/paint_protocol.h"

namespace lumora::paint {

PaintInput parse_input_line(const std::string& line) {
    PaintInput in;
    std::string error;
    const auto value = jsonfile::parse(line, &error);
    if (!value) {
        in.error = "JSON 无法解析: " + error;
        return in;
    }
    if (!value->is_object()) {
        in.error = "不是 JSON 对象";
        return in;
    }
    // batch is looked for first, so an object with both keys is taken as a batch.
    if (value->contains("batch")) {
        const json& batch = (*value)["batch"];
        if (!batch.is_array()) {
            in.error = "batch 不是列表";
            return in;
        }
        in.kind = PaintInput::Kind::Batch;
        // Items are copied unchecked; refusing bad ones is left to whoever turns them into
        // commands.
        in.items.assign(batch.begin(), batch.end());
        return in;
    }
    if (value->contains("capture")) {
        const json& path = (*value)["capture"];
        // An empty path is refused along with a non-string.
        if (!path.is_string() || path.get<std::string>().empty()) {
            in.error = "capture 不是路径";
            return in;
        }
        in.kind = PaintInput::Kind::Capture;
        in.path = path.get<std::string>();
        return in;
    }
    in.error = "未知消息";
    return in;
}

std::string batch_line(const std::vector<json>& items) {
    json line = json::object();
    line["batch"] = json(items);
    // Ends in the newline that LineSplitter splits on, the whole batch as one line.
    return jsonfile::dump(line, -1) + "\n";
}

std::string capture_line(const std::string& path) {
    return jsonfile::dump(json{{"capture", path}}, -1) + "\n";
}

PaintOutput parse_output_line(const std::string& line) {
    PaintOutput out;
    const auto value = jsonfile::parse(line);
    // Unparseable or non-object lines come back Invalid with no reason, unlike parse_input_line.
    if (!value || !value->is_object()) return out;
    if (value->contains("captured")) {
        const json& v = *value;
        if (!v["captured"].is_string()) return out;
        out.kind = PaintOutput::Kind::Capture;
        out.path = v["captured"].get<std::string>();
        // ok is true only for a boolean true; a missing or non-boolean value counts as failure.
        out.ok = v.contains("ok") && v["ok"].is_boolean() && v["ok"].get<bool>();
        if (v.contains("error") && v["error"].is_string()) out.error = v["error"].get<std::string>();
        return out;
    }
    if (value->contains("task_id")) {
        out.kind = PaintOutput::Kind::Notice;
        out.notice = *value;
    }
    return out;
}

std::string capture_reply_line(const std::string& path, bool ok, const std::string& error) {
    return jsonfile::dump(json{{"captured", path}, {"ok", ok}, {"error", error}}, -1) + "\n";
}

std::vector<std::string> LineSplitter::feed(const char* data, std::size_t size) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            // partial_ carries text across calls, so a line split between two reads is joined; a
            // skipped line yields nothing at its newline, an empty line yields an empty string.
            if (!skipping_) lines.push_back(std::move(partial_));
            partial_.clear();
            skipping_ = false;
            continue;
        }
        if (skipping_) continue;
        partial_.push_back(c);
        // Over max_, the text so far is dropped and the rest ignored until the next newline resets
        // skipping_.
        if (partial_.size() > max_) {
            partial_.clear();
            skipping_ = true;
        }
    }
    return lines;
}

void CommandQueue::put(json item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
}

void CommandQueue::put_many(const std::vector<json>& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One lock for the whole insert keeps a batch contiguous against concurrent puts.
    items_.insert(items_.end(), items.begin(), items.end());
}

std::optional<json> CommandQueue::get_nowait() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    json item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::size_t CommandQueue::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

}  // namespace lumora::paint
