// Round trip of one MCP `tools/call` through our client, per transport, to the loopback
// servers: streamable HTTP with JSON replies and with event-stream replies, HTTP+SSE, and
// stdio to the small server built with the tests (when it is there). The p50 counter is the
// median of the iterations' times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QLoggingCategory>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "fakes/fake_mcp_http_server.h"
#include "platform/mcp/mcp_client.h"

using namespace lumora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum Kind { kStreamableJson, kStreamableEvents, kSse, kStdio };

// The stdio server sits beside the test programs in the build tree.
std::string stdio_server() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    const auto path =
        std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path().parent_path() /
        "tests" / "fake_mcp_stdio";
    return std::filesystem::exists(path) ? path.string() : std::string();
}

void BM_McpToolCall(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    std::unique_ptr<fakes::FakeMcpHttpServer> server;
    std::unique_ptr<mcp::Transport> transport;
    std::string tool = "echo";
    if (kind == kStdio) {
        const std::string exe = stdio_server();
        if (exe.empty()) {
            state.SkipWithError("fake_mcp_stdio is not built");
            return;
        }
        mcp::StdioParams p;
        p.command = exe;
        transport = mcp::make_stdio_transport(p);
    } else {
        fakes::FakeMcpHttpServer::Options opt;
        opt.event_stream_replies = kind == kStreamableEvents;
        server = std::make_unique<fakes::FakeMcpHttpServer>(opt);
        transport = kind == kSse ? mcp::make_sse_transport(server->sse_url(), 5000)
                                 : mcp::make_streamable_http_transport(server->streamable_url());
    }
    auto session = std::make_shared<mcp::Session>(std::move(transport));
    try {
        session->initialize(10s);
        const auto tools = session->list_tools(10s);
        if (tools.empty()) throw mcp::McpError("ProtocolError", "no tools");
        if (std::none_of(tools.begin(), tools.end(), [&](const mcp::ToolInfo& t) { return t.name == tool; }))
            tool = tools.front().name;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> us;
    const json args = json{{"text", "往返"}};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(session->call_tool(tool, args, 10s));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) state.counters["p50_us"] = us[us.size() / 2];
    session->close();
}
BENCHMARK(BM_McpToolCall)
    ->ArgName("transport")
    ->Arg(kStdio)
    ->Arg(kStreamableJson)
    ->Arg(kStreamableEvents)
    ->Arg(kSse)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Every notification of the event-stream replies would otherwise be a debug line.
    QLoggingCategory::setFilterRules("*.debug=false");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
