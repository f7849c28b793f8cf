#pragma once
// Incremental parser for text/event-stream bodies (the WHATWG event-stream format): bytes
// arrive in arbitrary pieces, events come out whole. Also a line splitter for NDJSON
// streams.
#include <functional>
#include <string>
#include <string_view>

namespace lumora::sse {

struct Event {
    std::string event;  // "message" when the stream names none
    std::string data;   // data lines joined with "\n"
    std::string id;
};

class Parser {
  public:
    using Sink = std::function<void(const Event&)>;

    // Feeds a piece of the stream; calls `sink` for every event completed by it.
    void feed(std::string_view bytes, const Sink& sink);
    // End of stream: an event without its closing blank line is incomplete and dropped,
    // as the format prescribes. Returns true when such a partial event was pending.
    bool finish();

  private:
    void line(std::string_view l, const Sink& sink);

    std::string buf_;
    std::string data_;
    std::string event_;
    std::string last_id_;
    bool has_data_ = false;
    bool bom_checked_ = false;
    bool pending_cr_ = false;
};

// Splits a byte stream at "\n" (a trailing "\r" is dropped); empty lines are skipped.
class LineSplitter {
  public:
    void feed(std::string_view bytes, const std::function<void(std::string_view)>& sink);
    // Hands over a final line that had no line feed. Returns true when there was one.
    bool finish(const std::function<void(std::string_view)>& sink);

  private:
    std::string buf_;
};

}  // namespace lumora::sse
