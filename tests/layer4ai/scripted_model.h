/*
 * Answers chat calls from a queue of scripted replies kept in a State that is shared under one
 * mutex. next pops the front reply, or copies the fallback when the queue is empty, and records
 * the call's messages and the calling model's tool list before returning it or throwing for a
 * reply that has fail set. bind_tools makes a new model over the same State with its own tool
 * list, so replies pushed on the original also serve the bound copies, and calls() sees the calls
 * of every copy. invoke returns the reply whole; stream cuts its text into two-code-point pieces
 * and interleaves them with one fragment per tool call.
 */
#pragma once
// An in-process chat model that answers from a script: each call takes the next reply, and
// streaming hands out the text in small pieces and each tool call as fragments. Every call's
// messages and bound tools are recorded.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/chat/chat_model.h"

namespace lumora::test {

struct ScriptedReply {
    std::string text;
    std::vector<chat::ToolCall> calls;
    bool text_with_fragments = false;  // stream: the first fragment also carries text
    std::string fail;                  // throw a ProviderError with this message
};

class ScriptedModel : public chat::ChatModel {
  public:
    // Shared by a model and every copy bind_tools makes from it; every access takes the mutex.
    struct State {
        std::mutex mutex;
        std::deque<ScriptedReply> replies;
        ScriptedReply fallback{"默认回答", {}, false, {}};
        bool repeat_fallback = true;
        // One entry per invoke or stream call, holding the message list exactly as passed.
        std::vector<std::vector<chat::Message>> calls;
        std::vector<lumora::json> tools_seen;
    };

    ScriptedModel() : state_(std::make_shared<State>()) {}
    ScriptedModel(std::shared_ptr<State> state, lumora::json tools)
        : state_(std::move(state)), tools_(std::move(tools)) {}

    void push(ScriptedReply r) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->replies.push_back(std::move(r));
    }
    void push_text(std::string text) { push({std::move(text), {}, false, {}}); }
    void push_call(std::string name, lumora::json args, std::string id = {}) {
        chat::ToolCall c;
        c.name = std::move(name);
        c.args = std::move(args);
        // An empty id becomes "call_" plus the name: push_call("open", args) gives the id
        // "call_open".
        c.id = id.empty() ? "call_" + c.name : std::move(id);
        push({"", {c}, false, {}});
    }
    void set_fallback(ScriptedReply r) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->fallback = std::move(r);
    }
    std::vector<std::vector<chat::Message>> calls() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->calls;
    }
    // Copies all recorded calls under the lock just to count them.
    std::size_t call_count() const { return calls().size(); }
    lumora::json last_tools() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Null JSON before any call; otherwise the tools of the latest call, which is an empty
        // array for a model that was never bound.
        return state_->tools_seen.empty() ? lumora::json() : state_->tools_seen.back();
    }

    chat::ChatReply invoke(const std::vector<chat::Message>& messages,
                           const chat::CallOptions& = {}) override {
        const ScriptedReply r = next(messages);
        chat::ChatReply reply;
        reply.content = r.text;
        reply.tool_calls = r.calls;
        return reply;
    }

    // Chunk order: with no tool calls, the text pieces alone. With calls and text_with_fragments
    // false, every text piece comes first, then one chunk per call. With it true, the first call's
    // chunk also carries the first piece, and the remaining pieces follow the last call. For
    // "你好世界" with one call: false sends "你好", "世界", then the call; true sends the call with "你好",
    // then "世界".
    chat::ChatReply stream(const std::vector<chat::Message>& messages, const ChunkSink& on_chunk,
                           const chat::CallOptions& = {}) override {
        const ScriptedReply r = next(messages);
        const std::vector<std::string> pieces = split(r.text);
        std::size_t first_piece = 0;
        for (std::size_t i = 0; i < r.calls.size(); ++i) {
            chat::ChatChunk chunk;
            if (i == 0 && r.text_with_fragments && !pieces.empty()) {
                chunk.text = pieces[0];
                first_piece = 1;
            }
            chat::ToolCallFragment f;
            f.index = static_cast<int>(i);
            f.id = r.calls[i].id;
            f.name = r.calls[i].name;
            // Each fragment carries the whole argument object as one dumped string, not split
            // across chunks.
            f.arguments = r.calls[i].args.dump();
            chunk.tool_calls.push_back(f);
            if (i == 0 && !r.text_with_fragments) {
                // Text first, then the call (a preamble).
                for (const auto& p : pieces) {
                    chat::ChatChunk t;
                    t.text = p;
                    on_chunk(t);
                }
                // Marks every piece as sent, so the trailing loop adds none.
                first_piece = pieces.size();
            }
            on_chunk(chunk);
        }
        for (std::size_t i = first_piece; i < pieces.size(); ++i) {
            chat::ChatChunk t;
            t.text = pieces[i];
            on_chunk(t);
        }
        chat::ChatReply reply;
        reply.content = r.text;
        reply.tool_calls = r.calls;
        return reply;
    }

    std::shared_ptr<chat::ChatModel> bind_tools(const lumora::json& tools,
                                                const std::string& = {}) const override {
        return std::make_shared<ScriptedModel>(state_, tools);
    }
    std::string model_name() const override { return "scripted"; }

  private:
    // Records the call before the fail check, so a failing reply still counts in calls() and
    // tools_seen.
    ScriptedReply next(const std::vector<chat::Message>& messages) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->calls.push_back(messages);
        state_->tools_seen.push_back(tools_);
        ScriptedReply r = state_->fallback;
        if (!state_->replies.empty()) {
            r = state_->replies.front();
            state_->replies.pop_front();
        }
        // Failures are thrown with status 500.
        if (!r.fail.empty()) throw chat::ProviderError(r.fail, 500);
        return r;
    }

    // Two code points per piece.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> out;
        std::string cur;
        int n = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // A byte whose top two bits are 10 continues a UTF-8 character; a piece closes only
            // when a lead byte arrives after two characters have been counted. "abc" gives "ab"
            // and "c"; an empty text gives no pieces.
            if ((c & 0xC0) != 0x80 && n == 2) {
                out.push_back(cur);
                cur.clear();
                n = 0;
            }
            if ((c & 0xC0) != 0x80) ++n;
            cur += text[i];
        }
        if (!cur.empty()) out.push_back(cur);
        return out;
    }

    std::shared_ptr<State> state_;
    // An unbound model records an empty array as its tools.
    lumora::json tools_ = lumora::json::array();
};

}  // namespace lumora::test
