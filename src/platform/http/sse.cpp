/*
 * Incremental parsers for streamed text. Parser reads server-sent events: feed drops a leading
 * UTF-8 BOM and splits lines on CR, LF or CRLF, even a CRLF split across two pieces, and line()
 * gathers data, event and id fields until a blank line hands an Event to the sink. LineSplitter
 * splits on LF only, trims a trailing CR and skips blank lines. Both keep an unfinished tail in
 * buf_ between calls; finish() reports and discards it.
 */
#include "platform/http/sse.h"

namespace lumora::sse {

void Parser::feed(std::string_view bytes, const Sink& sink) {
    if (!bom_checked_) {
        buf_.append(bytes);
        // A first piece holding only "\xEF" or "\xEF\xBB" stays buffered until enough bytes show
        // whether a BOM is there.
        if (buf_.size() < 3 && std::string_view("\xEF\xBB\xBF").substr(0, buf_.size()) == buf_) return;
        bom_checked_ = true;
        if (buf_.rfind("\xEF\xBB\xBF", 0) == 0) buf_.erase(0, 3);
    } else {
        buf_.append(bytes);
    }
    std::size_t start = 0;
    // A CR that ended the previous piece may be the first half of a CRLF.
    if (pending_cr_ && !buf_.empty()) {
        if (buf_[0] == '\n') start = 1;
        pending_cr_ = false;
    }
    for (std::size_t i = start; i < buf_.size(); ++i) {
        const char c = buf_[i];
        if (c != '\n' && c != '\r') continue;
        // The view points into buf_, which is not changed until the erase below, so it stays valid
        // during the sink call.
        line(std::string_view(buf_).substr(start, i - start), sink);
        if (c == '\r') {
            if (i + 1 < buf_.size()) {
                if (buf_[i + 1] == '\n') ++i;
            } else {
                pending_cr_ = true;
            }
        }
        start = i + 1;
    }
    buf_.erase(0, start);
}

void Parser::line(std::string_view l, const Sink& sink) {
    if (l.empty()) {
        // "data: a\ndata: b\n\n" gives one "message" event with data "a\nb"; a blank line with no
        // data line sends nothing but still clears event_.
        if (has_data_) {
            Event ev;
            ev.event = event_.empty() ? "message" : event_;
            ev.data = std::move(data_);
            // last_id_ is not reset per event, so later events carry the latest id until another
            // id line.
            ev.id = last_id_;
            sink(ev);
        }
        data_.clear();
        event_.clear();
        has_data_ = false;
        return;
    }
    if (l[0] == ':') return;
    std::string_view field = l, value;
    const auto colon = l.find(':');
    if (colon != std::string_view::npos) {
        field = l.substr(0, colon);
        value = l.substr(colon + 1);
        // Only one leading space is dropped; "data:  x" keeps " x".
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (has_data_) data_ += '\n';
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    } else if (field == "id") {
        // An id containing NUL is ignored and the previous id stays.
        if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    }
}

bool Parser::finish() {
    // True when a half line or an event without its closing blank line is dropped; last_id_ is
    // kept for a later stream.
    const bool partial = has_data_ || !buf_.empty();
    buf_.clear();
    data_.clear();
    event_.clear();
    has_data_ = false;
    pending_cr_ = false;
    return partial;
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& sink) {
    buf_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view l = std::string_view(buf_).substr(start, nl - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        // Empty lines, a lone "\r\n" among them, never reach the sink.
        if (!l.empty()) sink(l);
    }
    buf_.erase(0, start);
}

// Passes on a last line that had no LF, so a stream ending without a newline loses nothing.
bool LineSplitter::finish(const std::function<void(std::string_view)>& sink) {
    std::string_view l(buf_);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const bool had = !l.empty();
    if (had) sink(l);
    buf_.clear();
    return had;
}

}  // namespace lumora::sse
