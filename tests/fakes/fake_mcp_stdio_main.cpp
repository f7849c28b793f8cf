// A small MCP server on standard input and output for the client's tests. It behaves like a
// real one in the ways that matter to a client: a notification and a ping of its own before the
// initialize result, paged tool listings, slow and crashing tools, resources and prompts.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using json = nlohmann::ordered_json;

namespace {

// Set by main when the client answers the server's own ping (id "srv-1") with a result; the
// pong_seen tool reports it as "yes" or "no".
bool g_pong_seen = false;

// Writes one JSON message per line and flushes at once, so a client reading line by line sees each
// message as soon as it is written.
void emit(const json& m) {
    std::cout << m.dump() << "\n" << std::flush;
}

json text_result(const std::string& text) {
    return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}};
}

// Two pages. An empty cursor gives echo and add plus nextCursor "page-2". Any other cursor, not
// just "page-2", gives the second page, and that page has no nextCursor, which ends the listing.
json tools_page(const std::string& cursor) {
    if (cursor.empty())
        return json{
            {"tools",
             json::array(
                 {json{{"name", "echo"},
                       {"description", "Echoes its text"},
                       {"inputSchema",
                        {{"type", "object"},
                         {"properties", {{"text", {{"type", "string"}}}}},
                         {"required", json::array({"text"})}}}},
                  json{{"name", "add"},
                       {"inputSchema",
                        {{"type", "object"},
                         {"properties", {{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}}}}}})},
            {"nextCursor", "page-2"}};
    return json{
        {"tools",
         json::array(
             {json{{"name", "sleep"}, {"description", "Sleeps ms"}, {"inputSchema", {{"type", "object"}}}},
              json{{"name", "crash"}, {"description", "Exits at once"}},
              json{{"name", "empty"}, {"description", "Returns nothing"}},
              json{{"name", "env"}, {"description", "Reads a variable"}},
              json{{"name", "pong_seen"}, {"description", "Whether our ping was answered"}},
              json{{"name", "get.weather"},
                   {"description", "Weather"},
                   {"inputSchema",
                    {{"type", "object"},
                     {"properties", {{"city", {{"type", json::array({"string", "null"})}}}}}}}}})}};
}

// Returns the result object for one request. An unknown method throws, and main turns that into a
// -32601 error reply. An unknown tool name is still a normal result, carrying isError.
json handle(const json& m) {
    const std::string method = m.value("method", "");
    const json params = m.value("params", json::object());
    if (method == "initialize") {
        // These two messages are written before main writes the initialize reply, so the client
        // meets a notification and a server-side ping before it has its result.
        emit(json{{"jsonrpc", "2.0"},
                  {"method", "notifications/message"},
                  {"params", {{"level", "info"}, {"data", "hi"}}}});
        emit(json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}});
        const std::string asked = params.value("protocolVersion", "");
        // FAKE_MCP_VERSION, when set, overrides the version; otherwise the version the client
        // asked for is echoed back, even if it is empty.
        const char* version = std::getenv("FAKE_MCP_VERSION");
        return json{{"protocolVersion", version ? version : asked},
                    {"capabilities",
                     {{"tools", json::object()}, {"resources", json::object()}, {"prompts", json::object()}}},
                    {"serverInfo",
                     {{
                          "name",
                          "fake",
                      },
                      {"version", "1"}}}};
    }
    if (method == "tools/list") return tools_page(params.value("cursor", ""));
    if (method == "tools/call") {
        const std::string name = params.value("name", "");
        const json args = params.value("arguments", json::object());
        if (name == "echo") return text_result("echo: " + args.value("text", ""));
        // Missing operands count as 0, so {"a": 2, "b": 3.5} yields the number 5.5 rendered as
        // text.
        if (name == "add") return text_result(json(args.value("a", 0.0) + args.value("b", 0.0)).dump());
        if (name == "sleep") {
            // Blocks the single read loop, so requests sent meanwhile wait until the sleep ends;
            // ms defaults to 1000.
            std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 1000)));
            return text_result("slept");
        }
        // Ends the process with status 3 at once, without writing a reply.
        if (name == "crash") std::_Exit(3);
        if (name == "empty") return json{{"content", json::array()}};
        if (name == "env") {
            // Looks up the environment variable named by the "name" argument and answers "(unset)"
            // when it is absent.
            const char* v = std::getenv(args.value("name", "").c_str());
            return text_result(v ? v : "(unset)");
        }
        if (name == "pong_seen") return text_result(g_pong_seen ? "yes" : "no");
        if (name == "get.weather") return text_result("sunny in " + args.value("city", "?"));
        return json{{"content", json::array({json{{"type", "text"}, {"text", "unknown tool"}}})},
                    {"isError", true}};
    }
    if (method == "resources/list")
        return json{{"resources", json::array({json{{"name", "readme"}, {"uri", "mem://readme"}}})}};
    if (method == "resources/read")
        return json{
            {"contents", json::array({json{{"uri", params.value("uri", "")}, {"text", "hello resource"}}})}};
    if (method == "prompts/list")
        return json{{"prompts", json::array({json{{"name", "greet"},
                                                  {"description", "Greets someone"},
                                                  {"arguments", json::array({json{{"name", "name"},
                                                                                  {"description", "Who"},
                                                                                  {"required", true}}})}}})}};
    if (method == "prompts/get")
        return json{
            {"messages",
             json::array({json{
                 {"role", "user"},
                 {"content",
                  {{"type", "text"},
                   {"text", "Hello, " + params.value("arguments", json::object()).value("name", "")}}}}})}};
    // Caught in main and sent back as a JSON-RPC error carrying this message.
    throw std::runtime_error("Method not found");
}

}  // namespace

int main() {
    std::string line;
    // A server that hangs: it reads every request and never answers one.
    if (std::getenv("FAKE_MCP_SILENT")) {
        // Drains input until end of file so the client's writes never block, but nothing is ever
        // written to stdout.
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    while (std::getline(std::cin, line)) {
        json m;
        try {
            m = json::parse(line);
        } catch (const std::exception&) {
            std::cerr << "unreadable line\n";
            continue;
        }
        // A message without a method is a reply to one of the server's own requests. Only a result
        // for id "srv-1" counts as the ping being answered.
        if (!m.contains("method")) {
            if (m.value("id", json()) == "srv-1" && m.contains("result")) g_pong_seen = true;
            continue;
        }
        // Notifications never get a reply.
        if (!m.contains("id")) continue;  // notification
        // A server that answers `initialize` and then nothing.
        if (std::getenv("FAKE_MCP_ONLY_INIT") && m.value("method", "") != "initialize") continue;
        try {
            // The request's id is copied back as-is, whatever its JSON type.
            emit(json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", handle(m)}});
        } catch (const std::exception& e) {
            // Any exception from handle, not just an unknown method, is reported with code -32601.
            emit(json{
                {"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32601}, {"message", e.what()}}}});
        }
    }
    return 0;
}
