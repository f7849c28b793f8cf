/*
 * Talks to Ollama's native chat API. request_body turns messages, bound tools and model options
 * into the request JSON. invoke sends it once and folds the whole reply object into a ChatReply.
 * stream reads one JSON object per line and folds each line in turn, passing each line's piece to
 * the caller. absorb_ollama_object does all of that folding, so a streamed and a non-streamed
 * reply yield the same ChatReply. bind_tools returns a copy that carries the normalized tool list.
 */
#include "platform/chat/ollama_chat.h"

#include <QUuid>
#include <exception>

#include "platform/chat/provider_http.h"
#include "platform/http/sse.h"
#include "platform/text_util.h"

namespace lumora::chat {
namespace {

// Returns empty for a missing key, a non-string value or a non-object, so callers need no checks
// of their own.
std::string str_member(const json& obj, const char* key) {
    if (!obj.is_object()) return std::string();
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Ollama gives its tool calls no ids; the agent needs one to pair each result with its call.
std::string new_call_id() {
    // Id128 is the UUID as hex digits with no braces or hyphens; the id is "call_" followed by the
    // first 24 of them.
    return "call_" + QUuid::createUuid().toString(QUuid::Id128).left(24).toStdString();
}

json message_to_ollama(const Message& m) {
    json j = json::object();
    j["role"] = role_name(m.role);
    j["content"] = m.content;
    // Ollama takes tool-call arguments as a JSON object, not as an encoded string.
    if (m.role == Role::Assistant && !m.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& c : m.tool_calls)
            calls.push_back(json{{"function", {{"name", c.name}, {"arguments", c.args}}}});
        j["tool_calls"] = std::move(calls);
    }
    // Tool results carry the call id, and the tool's name when it is known.
    if (m.role == Role::Tool) {
        j["tool_call_id"] = m.tool_call_id;
        if (!m.name.empty()) j["tool_name"] = m.name;
    }
    return j;
}

}  // namespace

namespace detail {

bool absorb_ollama_object(const json& obj, ChatReply& reply, ChatChunk* chunk) {
    // Any non-null "error" member aborts the reply; a non-string error is dumped whole into the
    // message.
    if (obj.contains("error") && !obj["error"].is_null()) {
        const json& e = obj["error"];
        throw ProviderError("Ollama error: " + (e.is_string() ? e.get<std::string>() : e.dump()));
    }
    const json msg = obj.contains("message") && obj["message"].is_object() ? obj["message"] : json::object();
    const std::string text = str_member(msg, "content");
    const std::string thinking = str_member(msg, "thinking");
    // Text and thinking are appended to both the running reply and this line's chunk, so the reply
    // is the sum of all lines.
    reply.content += text;
    reply.reasoning += thinking;
    if (chunk) {
        chunk->text += text;
        chunk->reasoning += thinking;
    }
    if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
        for (const auto& tc : msg["tool_calls"]) {
            const json fn =
                tc.contains("function") && tc["function"].is_object() ? tc["function"] : json::object();
            json args = fn.contains("arguments") ? fn["arguments"] : json::object();
            // A string argument is decoded. An unreadable one becomes null, and the next line
            // turns that into an empty object, so such a call still counts as valid.
            if (args.is_string()) {
                const auto parsed = jsonfile::parse(args.get<std::string>());
                args = parsed ? *parsed : json();
            }
            if (args.is_null()) args = json::object();
            // The index counts every call seen so far in the reply, valid or not and across all
            // stream lines. Each call thus gets its own fragment index, because Ollama sends each
            // call whole.
            const int index = static_cast<int>(reply.tool_calls.size() + reply.invalid_tool_calls.size());
            const std::string id = str_member(tc, "id").empty() ? new_call_id() : str_member(tc, "id");
            const std::string name = str_member(fn, "name");
            // Only object arguments make a ToolCall; an array or number, for example, goes to
            // invalid_tool_calls with its dumped text.
            if (args.is_object()) {
                reply.tool_calls.push_back(ToolCall{id, name, args});
            } else {
                reply.invalid_tool_calls.push_back(
                    InvalidToolCall{id, name, args.dump(), "arguments are not a JSON object"});
            }
            if (chunk)
                chunk->tool_calls.push_back(ToolCallFragment{index, id, name, jsonfile::dump(args, -1)});
        }
    }
    const bool done = obj.contains("done") && obj["done"].is_boolean() && obj["done"].get<bool>();
    // Only an object with "done": true ends the reply, and its finish reason defaults to "stop"
    // when done_reason is absent. Before that, finish_reason stays empty, which also holds for a
    // non-streamed reply without "done".
    if (done) {
        reply.finish_reason = str_member(obj, "done_reason");
        if (reply.finish_reason.empty()) reply.finish_reason = "stop";
        if (chunk) chunk->finish_reason = reply.finish_reason;
    }
    return done;
}

}  // namespace detail

OllamaChatModel::OllamaChatModel(OllamaOptions options) : options_(std::move(options)) {
    // Guarantees model_options is an object, so request_body can merge its members into "options".
    if (!options_.model_options.is_object()) options_.model_options = json::object();
}

std::string OllamaChatModel::endpoint() const {
    return detail::join_url(options_.base_url.empty() ? kOllamaDefaultBaseUrl : options_.base_url,
                            "/api/chat");
}

json OllamaChatModel::request_body(const std::vector<Message>& messages, const CallOptions& call,
                                   bool stream) const {
    json body = json::object();
    body["model"] = options_.model;
    json msgs = json::array();
    for (const auto& m : messages) msgs.push_back(message_to_ollama(m));
    body["messages"] = std::move(msgs);
    body["stream"] = stream;
    if (!tools_.empty()) body["tools"] = tools_;
    json opts = json::object();
    // The order matters: num_ctx first, then model_options may override it, then a per-call
    // temperature overrides both. With num_ctx 8192 and model_options {"num_ctx":4096}, the
    // request sends 4096.
    opts["num_ctx"] = options_.num_ctx;
    for (const auto& [k, v] : options_.model_options.items()) opts[k] = v;
    if (call.temperature) opts["temperature"] = *call.temperature;
    body["options"] = std::move(opts);
    return body;
}

ChatReply OllamaChatModel::invoke(const std::vector<Message>& messages, const CallOptions& call) {
    // The local server gets no retries: a refused connection means it is not running.
    detail::Endpoint ep{endpoint(), std::string(), options_.timeout_s, 0, 0};
    http::Request req = detail::json_request(ep, request_body(messages, call, false), false);
    req.cancel = call.cancel;
    ChatReply reply;
    // The done flag is not checked here, unlike in stream.
    detail::absorb_ollama_object(detail::call_json(req), reply, nullptr);
    return reply;
}

ChatReply OllamaChatModel::stream(const std::vector<Message>& messages, const ChunkSink& on_chunk,
                                  const CallOptions& call) {
    detail::Endpoint ep{endpoint(), std::string(), options_.timeout_s, 0, 0};
    http::Request req = detail::json_request(ep, request_body(messages, call, true), false);
    req.cancel = call.cancel;

    ChatReply reply;
    bool done = false;
    sse::LineSplitter lines;
    const auto on_line = [&](std::string_view line) {
        // Lines after the one that ended the reply are ignored.
        if (done) return;
        const auto parsed = jsonfile::parse(text::sanitize_utf8(std::string(line)));
        // Each line must be a JSON object after UTF-8 repair; otherwise the stream fails, quoting
        // at most 120 characters of the line.
        if (!parsed || !parsed->is_object()) {
            throw ProviderError("Unreadable stream line: " +
                                text::left(text::sanitize_utf8(std::string(line)), 120));
        }
        ChatChunk chunk;
        done = detail::absorb_ollama_object(*parsed, reply, &chunk);
        // Lines that add nothing, such as an empty content, produce no callback.
        if (!chunk.empty() && on_chunk) on_chunk(chunk);
    };
    req.on_chunk = [&](const char* data, std::size_t size) {
        // The splitter holds partial lines across network chunks and calls on_line once per
        // complete line.
        lines.feed(std::string_view(data, size), on_line);
        return true;
    };
    const http::Response resp = http::perform(req);
    if (!resp.ok()) detail::throw_failure(resp, req);
    // Flushes a last line that arrived without a newline.
    lines.finish(on_line);
    // A stream that stops without a "done": true line fails rather than returning a partial reply.
    if (!done) throw ProviderError("Stream ended before the reply was complete");
    return reply;
}

std::shared_ptr<ChatModel> OllamaChatModel::bind_tools(const json& tools, const std::string&) const {
    // Ollama has no tool_choice; the tools are offered and the model decides.
    auto copy = std::make_shared<OllamaChatModel>(*this);
    // An empty or non-array tool list normalizes to an empty array, and request_body then leaves
    // "tools" out.
    copy->tools_ = normalize_tools(tools);
    return copy;
}

}  // namespace lumora::chat
