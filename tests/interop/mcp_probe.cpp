// Connects our MCP client to one server, lists its tools and calls one, for the interoperability
// script. Usage:
//   mcp_probe [--call TOOL ARGS_JSON EXPECTED_TEXT] stdio COMMAND [ARGS...]
//   mcp_probe [--call ...] sse URL
//   mcp_probe [--call ...] http URL
// Exits 0 when the server lists at least one tool and the call's text holds EXPECTED_TEXT.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/mcp/mcp_client.h"

using namespace lumora;
using namespace std::chrono_literals;

namespace {

// Exit code 2 marks bad arguments, 1 a failed probe and 0 success.
int usage() {
    std::cerr
        << "usage: mcp_probe [--call TOOL ARGS_JSON EXPECTED_TEXT] (stdio COMMAND [ARGS...] | sse URL | http "
           "URL)\n";
    return 2;
}

// Joins the text of every content part whose type is text, in order and with no separator; other
// parts, and a missing or non-array content, add nothing, so a result without text yields an empty
// string.
std::string result_text(const json& result) {
    std::string out;
    if (result.contains("content") && result["content"].is_array())
        for (const json& part : result["content"])
            if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string tool, expected;
    json tool_args = json::object();
    std::size_t i = 0;
    // --call is recognised only as the first argument and needs three values after it, so args[i +
    // 3] exists once the size check passes.
    if (i < args.size() && args[i] == "--call") {
        if (args.size() < i + 4) return usage();
        tool = args[i + 1];
        const auto parsed = jsonfile::parse(args[i + 2]);
        if (!parsed || !parsed->is_object()) {
            std::cerr << "ARGS_JSON must be a JSON object\n";
            return 2;
        }
        tool_args = *parsed;
        expected = args[i + 3];
        i += 4;
    }
    // After the optional call options, at least two arguments must remain: the transport kind and
    // its command or URL.
    if (i + 1 >= args.size()) return usage();
    const std::string kind = args[i];
    std::unique_ptr<mcp::Transport> transport;
    if (kind == "stdio") {
        mcp::StdioParams p;
        p.command = args[i + 1];
        p.args.assign(args.begin() + static_cast<long>(i) + 2, args.end());
        // The child server gets only these four variables from this process, each copied only when
        // it is set here.
        for (const char* name : {"PATH", "HOME", "LANG", "TMPDIR"})
            if (const char* v = std::getenv(name)) p.env[name] = v;
        transport = mcp::make_stdio_transport(p);
    } else if (kind == "sse") {
        transport = mcp::make_sse_transport(args[i + 1], 15000);
    } else if (kind == "http") {
        transport = mcp::make_streamable_http_transport(args[i + 1]);
    } else {
        return usage();
    }

    try {
        auto session = std::make_shared<mcp::Session>(std::move(transport));
        // Initialize, list_tools and call_tool each wait up to 15 seconds; a missing serverInfo
        // name or version prints as ?.
        const json init = session->initialize(15s);
        std::cout << kind << ": " << init.value("serverInfo", json::object()).value("name", "?") << " "
                  << init.value("serverInfo", json::object()).value("version", "?") << ", protocol "
                  << session->protocol_version() << "\n";
        const auto tools = session->list_tools(15s);
        std::cout << kind << ": " << tools.size() << " tools:";
        for (const auto& t : tools) std::cout << " " << t.name;
        std::cout << "\n";
        if (tools.empty()) {
            std::cerr << kind << ": FAIL no tools\n";
            return 1;
        }
        if (!tool.empty()) {
            const json result = session->call_tool(tool, tool_args, 15s);
            const std::string text = result_text(result);
            std::cout << kind << ": " << tool << " -> " << text << "\n";
            // A call fails when the server sets isError, even if the text matches; an empty
            // EXPECTED_TEXT matches any text, since find of an empty string returns 0.
            if (result.value("isError", false) || text.find(expected) == std::string::npos) {
                std::cerr << kind << ": FAIL the call's text lacks '" << expected << "'\n";
                return 1;
            }
        }
        session->close();
    } catch (const mcp::McpError& e) {
        std::cerr << kind << ": FAIL " << e.kind() << ": " << e.what() << "\n";
        return 1;
    }
    std::cout << kind << ": OK\n";
    return 0;
}
