/*
 * Talks to OpenAI-compatible chat completions. request_body builds the request from messages,
 * bound tools and options. invoke parses a whole completion with parse_completion. stream feeds
 * server-sent events through StreamAssembler, which gathers text, reasoning and tool-call pieces
 * by index until finish() builds the reply. When a streaming request comes back as plain JSON
 * instead of events, the buffered start of the body is parsed as a whole completion. Tool
 * arguments are decoded only once a call is complete, so malformed ones end up in
 * invalid_tool_calls rather than failing the call.
 */
#include "platform/chat/openai_chat.h"

#include <exception>

#include "platform/chat/provider_http.h"
#include "platform/http/sse.h"
#include "platform/text_util.h"

namespace lumora::chat {
namespace {

// At most 64 KiB of the body is kept before the first event, for the plain-JSON case in stream.
constexpr std::size_t kSniffLimit = 64 * 1024;

// Parses without throwing; invalid UTF-8 from a provider is repaired rather than fatal.
std::optional<json> parse_lenient(std::string_view text) {
    // The raw text is tried first, and the UTF-8 repair and second parse run only when it fails.
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_discarded()) return j;
    const std::string repaired = text::sanitize_utf8(std::string(text));
    j = json::parse(repaired, nullptr, false);
    if (!j.is_discarded()) return j;
    return std::nullopt;
}

std::string str_member(const json& obj, const char* key) {
    if (!obj.is_object()) return std::string();
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

// Message content may be a plain string or a list of typed parts.
std::string content_text(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array()) {
        for (const auto& part : content) {
            if (part.is_string())
                out += part.get<std::string>();
            else
                out += str_member(part, "text");
        }
    }
    return out;
}

std::string reasoning_of(const json& obj) {
    // "reasoning_content" wins; "reasoning" is used only when the former is absent or empty.
    std::string r = str_member(obj, "reasoning_content");
    if (r.empty()) r = str_member(obj, "reasoning");
    return r;
}

// A call whose arguments fail parse_arguments is kept as invalid, with its original text and the
// reason.
void add_tool_call(ChatReply& reply, std::string id, std::string name, const std::string& arguments) {
    std::string error;
    json args = parse_arguments(arguments, &error);
    if (error.empty()) {
        reply.tool_calls.push_back(ToolCall{std::move(id), std::move(name), std::move(args)});
    } else {
        reply.invalid_tool_calls.push_back(InvalidToolCall{std::move(id), std::move(name), arguments, error});
    }
}

[[noreturn]] void throw_stream_error(const json& event) {
    std::string msg;
    // The message comes from a string error or the error's "message", and falls back to the whole
    // dumped error. The provider's code goes along via set_code.
    const json& e = event["error"];
    if (e.is_string())
        msg = e.get<std::string>();
    else
        msg = str_member(e, "message");
    if (msg.empty()) msg = e.dump();
    ProviderError error("Provider error in stream: " + msg);
    error.set_code(detail::error_code_of(e));
    throw error;
}

}  // namespace

// Blank or whitespace-only text and a JSON null both give an empty object with no error.
// Unparseable text or a non-object, such as "[1]", sets *error when error is given. Every failure
// also returns an empty object.
json parse_arguments(const std::string& text, std::string* error) {
    const std::string t = text::strip(text);
    if (t.empty()) return json::object();
    auto parsed = parse_lenient(t);
    if (!parsed) {
        if (error) *error = "arguments are not valid JSON";
        return json::object();
    }
    if (parsed->is_null()) return json::object();
    if (!parsed->is_object()) {
        if (error) *error = "arguments are not a JSON object";
        return json::object();
    }
    return std::move(*parsed);
}

// OpenAI takes arguments as a JSON-encoded string, so each call's object is dumped. Tool messages
// carry only the call id.
json message_to_openai(const Message& m) {
    json j = json::object();
    j["role"] = role_name(m.role);
    j["content"] = m.content;
    if (m.role == Role::Assistant && !m.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& c : m.tool_calls) {
            calls.push_back(
                json{{"id", c.id},
                     {"type", "function"},
                     {"function", {{"name", c.name}, {"arguments", jsonfile::dump(c.args, -1)}}}});
        }
        j["tool_calls"] = std::move(calls);
    }
    if (m.role == Role::Tool) j["tool_call_id"] = m.tool_call_id;
    return j;
}

// "any" is taken as "required", and every other value names a tool. So "search" becomes
// {"type":"function","function":{"name":"search"}}. Empty choices never get here, because
// request_body skips them.
json tool_choice_value(const std::string& choice) {
    if (choice == "auto" || choice == "none" || choice == "required") return choice;
    if (choice == "any") return "required";
    return json{{"type", "function"}, {"function", {{"name", choice}}}};
}

ChatReply parse_completion(const json& completion) {
    // An error object in a whole reply is raised the same way as one in a stream.
    if (completion.contains("error") && !completion["error"].is_null()) throw_stream_error(completion);
    const auto choices = completion.find("choices");
    if (choices == completion.end() || !choices->is_array() || choices->empty() ||
        !(*choices)[0].is_object()) {
        throw ProviderError("Reply without choices");
    }
    // Only the first choice is read.
    const json& choice = (*choices)[0];
    const json msg =
        choice.contains("message") && choice["message"].is_object() ? choice["message"] : json::object();
    ChatReply reply;
    reply.content = msg.contains("content") ? content_text(msg["content"]) : std::string();
    reply.reasoning = reasoning_of(msg);
    reply.finish_reason = str_member(choice, "finish_reason");
    reply.id = str_member(completion, "id");
    if (completion.contains("usage")) reply.usage = completion["usage"];
    if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
        for (const auto& tc : msg["tool_calls"]) {
            const json fn =
                tc.contains("function") && tc["function"].is_object() ? tc["function"] : json::object();
            const json& a = fn.contains("arguments") ? fn["arguments"] : json();
            // Some servers send the arguments already decoded.
            const std::string args =
                a.is_string() ? a.get<std::string>() : (a.is_null() ? std::string() : a.dump());
            add_tool_call(reply, str_member(tc, "id"), str_member(fn, "name"), args);
        }
    }
    return reply;
}

bool StreamAssembler::add(std::string_view data, ChatChunk* chunk) {
    while (!data.empty() && (data.front() == ' ' || data.front() == '\t')) data.remove_prefix(1);
    while (!data.empty() && (data.back() == ' ' || data.back() == '\r' || data.back() == '\n'))
        data.remove_suffix(1);
    // Returns false only for the end marker; an empty payload is skipped and returns true.
    if (data == "[DONE]") {
        done_ = true;
        return false;
    }
    if (data.empty()) return true;
    auto parsed = parse_lenient(data);
    if (!parsed || !parsed->is_object()) {
        throw ProviderError("Unreadable stream event: " +
                            text::left(text::sanitize_utf8(std::string(data)), 120));
    }
    const json& ev = *parsed;
    if (ev.contains("error") && !ev["error"].is_null()) throw_stream_error(ev);
    // The first id seen is kept, and each non-null usage replaces the previous one, so the last
    // one sent wins.
    if (id_.empty()) id_ = str_member(ev, "id");
    if (ev.contains("usage") && !ev["usage"].is_null()) usage_ = ev["usage"];
    const auto choices = ev.find("choices");
    if (choices == ev.end() || !choices->is_array()) return true;
    for (const auto& choice : *choices) {
        if (!choice.is_object()) continue;
        // Only choice 0 is assembled; a choice with no index counts as choice 0.
        if (choice.contains("index") && choice["index"].is_number_integer() &&
            choice["index"].get<int>() != 0)
            continue;
        const auto dit = choice.find("delta");
        if (dit != choice.end() && dit->is_object()) {
            const json& delta = *dit;
            if (delta.contains("content")) {
                const std::string t = content_text(delta["content"]);
                content_ += t;
                if (chunk) chunk->text += t;
            }
            const std::string r = reasoning_of(delta);
            if (!r.empty()) {
                reasoning_ += r;
                if (chunk) chunk->reasoning += r;
            }
            const auto tcs = delta.find("tool_calls");
            if (tcs != delta.end() && tcs->is_array()) {
                int position = 0;
                for (const auto& tc : *tcs) {
                    ToolCallFragment f;
                    // A fragment without an index takes its position within this delta's list.
                    f.index = tc.contains("index") && tc["index"].is_number_integer() ? tc["index"].get<int>()
                                                                                      : position;
                    ++position;
                    f.id = str_member(tc, "id");
                    if (tc.contains("function") && tc["function"].is_object()) {
                        const json& fn = tc["function"];
                        f.name = str_member(fn, "name");
                        if (fn.contains("arguments")) {
                            const json& a = fn["arguments"];
                            f.arguments =
                                a.is_string() ? a.get<std::string>() : (a.is_null() ? "" : a.dump());
                        }
                    }
                    // Pieces with the same index merge: the first non-empty id and name stick, and
                    // arguments are concatenated. For example, {"x" followed by :1} gives {"x":1}.
                    Partial& p = calls_[f.index];
                    if (p.id.empty()) p.id = f.id;
                    if (p.name.empty()) p.name = f.name;
                    p.arguments += f.arguments;
                    if (chunk) chunk->tool_calls.push_back(std::move(f));
                }
            }
        }
        // The last non-empty finish reason wins.
        const std::string fr = str_member(choice, "finish_reason");
        if (!fr.empty()) {
            finish_reason_ = fr;
            if (chunk) chunk->finish_reason = fr;
        }
    }
    return true;
}

ChatReply StreamAssembler::finish() const {
    ChatReply reply;
    reply.content = content_;
    reply.reasoning = reasoning_;
    reply.finish_reason = finish_reason_;
    reply.id = id_;
    reply.usage = usage_;
    // Arguments are parsed only here, when each call is complete; finish is const and can be
    // called again.
    for (const auto& [index, p] : calls_) add_tool_call(reply, p.id, p.name, p.arguments);
    return reply;
}

OpenAIChatModel::OpenAIChatModel(OpenAIOptions options) : options_(std::move(options)) {
    // Guarantees extra_body is an object, so request_body can merge its members.
    if (!options_.extra_body.is_object()) options_.extra_body = json::object();
}

std::string OpenAIChatModel::endpoint() const {
    std::string base = options_.base_url;
    // With no base URL, the default depends on the kind: "deepseek" gets DeepSeek's URL, and any
    // other kind gets OpenAI's.
    if (base.empty()) base = options_.kind == "deepseek" ? kDeepSeekDefaultBaseUrl : kOpenAIDefaultBaseUrl;
    return detail::join_url(base, "/chat/completions");
}

json OpenAIChatModel::request_body(const std::vector<Message>& messages, const CallOptions& call,
                                   bool stream) const {
    json body = json::object();
    body["model"] = options_.model;
    json msgs = json::array();
    for (const auto& m : messages) msgs.push_back(message_to_openai(m));
    body["messages"] = std::move(msgs);
    if (!tools_.empty()) {
        body["tools"] = tools_;
        // tool_choice is sent only when tools are bound, and then only when one was given.
        if (!tool_choice_.empty()) body["tool_choice"] = tool_choice_value(tool_choice_);
    }
    if (call.temperature) body["temperature"] = *call.temperature;
    if (options_.max_completion_tokens != 0) body["max_completion_tokens"] = options_.max_completion_tokens;
    if (stream) body["stream"] = true;
    // extra_body goes in last, so it can override any member set above, model and stream included.
    for (const auto& [key, value] : options_.extra_body.items()) body[key] = value;
    return body;
}

ChatReply OpenAIChatModel::invoke(const std::vector<Message>& messages, const CallOptions& call) {
    detail::Endpoint ep{endpoint(), options_.api_key, options_.timeout_s, options_.max_retries,
                        options_.retry_base_delay_ms};
    http::Request req = detail::json_request(ep, request_body(messages, call, false), false);
    req.cancel = call.cancel;
    return parse_completion(detail::call_json(req));
}

ChatReply OpenAIChatModel::stream(const std::vector<Message>& messages, const ChunkSink& on_chunk,
                                  const CallOptions& call) {
    detail::Endpoint ep{endpoint(), options_.api_key, options_.timeout_s, options_.max_retries,
                        options_.retry_base_delay_ms};
    http::Request req = detail::json_request(ep, request_body(messages, call, true), true);
    req.cancel = call.cancel;

    sse::Parser parser;
    StreamAssembler assembler;
    std::string head;  // the first bytes, in case the server answered with plain JSON
    bool any_event = false;
    // Events after the end marker are counted but not assembled, and only chunks that carry
    // something reach the caller.
    const sse::Parser::Sink on_event = [&](const sse::Event& ev) {
        any_event = true;
        if (assembler.done()) return;
        ChatChunk chunk;
        assembler.add(ev.data, &chunk);
        if (!chunk.empty() && on_chunk) on_chunk(chunk);
    };
    req.on_chunk = [&](const char* data, std::size_t size) {
        // Only the body before the first event is buffered, up to kSniffLimit; once events arrive,
        // head stops growing.
        if (!any_event && head.size() < kSniffLimit)
            head.append(data, std::min(size, kSniffLimit - head.size()));
        parser.feed(std::string_view(data, size), on_event);
        return true;
    };
    const http::Response resp = http::perform(req);
    if (!resp.ok()) detail::throw_failure(resp, req);
    parser.finish();

    // No event at all means the server sent an ordinary completion. It is parsed from head and
    // delivered as a single chunk, with tool calls indexed by position. A body longer than
    // kSniffLimit is cut off in head and fails here as unreadable.
    if (!any_event) {
        auto parsed = parse_lenient(head);
        if (!parsed || !parsed->is_object()) throw ProviderError("Empty or unreadable stream");
        ChatReply reply = parse_completion(*parsed);
        ChatChunk chunk;
        chunk.text = reply.content;
        chunk.reasoning = reply.reasoning;
        for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
            const auto& c = reply.tool_calls[i];
            chunk.tool_calls.push_back(
                ToolCallFragment{static_cast<int>(i), c.id, c.name, jsonfile::dump(c.args, -1)});
        }
        chunk.finish_reason = reply.finish_reason;
        if (!chunk.empty() && on_chunk) on_chunk(chunk);
        return reply;
    }
    // A stream counts as complete after the end marker or when saw_finish reports a finish;
    // otherwise the partial reply is refused.
    if (!assembler.done() && !assembler.saw_finish()) {
        throw ProviderError("Stream ended before the reply was complete");
    }
    return assembler.finish();
}

std::shared_ptr<ChatModel> OpenAIChatModel::bind_tools(const json& tools,
                                                       const std::string& tool_choice) const {
    auto copy = std::make_shared<OpenAIChatModel>(*this);
    copy->tools_ = normalize_tools(tools);
    // The choice is stored as given and translated by tool_choice_value when each request is
    // built.
    copy->tool_choice_ = tool_choice;
    return copy;
}

}  // namespace lumora::chat
