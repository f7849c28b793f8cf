// Chat-layer costs: SSE parsing and tool-call assembly over a recorded stream (bytes/s), and
// one chat round trip to the loopback fake provider against a bare libcurl request of the
// same body to the same server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "fakes/fake_provider.h"
#include "platform/chat/openai_chat.h"
#include "platform/http/http.h"
#include "platform/http/sse.h"

using lumora::json;
using namespace lumora::chat;

namespace {

// Wraps one delta in an OpenAI-style streaming chunk. It has a single choice at index 0 and a null
// finish_reason, and its id, created time and model are fixed.
json chunk(const json& delta) {
    return json{{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "m"},
                {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
}

// A stream shaped like a real one: many small text deltas, then two tool calls whose
// arguments arrive a few characters at a time.
std::string recorded_stream() {
    std::string s;
    // Each event is one "data:" line followed by a blank line, which ends the event.
    auto event = [&](const json& j) { s += "data: " + j.dump() + "\n\n"; };
    for (int i = 0; i < 2000; ++i) event(chunk(json{{"content", "这是第" + std::to_string(i % 10) + "段"}}));
    for (int call = 0; call < 2; ++call) {
        // Only a call's first delta carries its id, type and name, with empty arguments. Later
        // deltas carry just the index and an argument piece, so the assembler must join pieces by
        // index.
        event(chunk(json{
            {"tool_calls", json::array({json{{"index", call},
                                             {"id", "call_" + std::to_string(call)},
                                             {"type", "function"},
                                             {"function", {{"name", "write_file"}, {"arguments", ""}}}}})}}));
        for (int i = 0; i < 500; ++i) {
            // The opening piece, 498 "abc " pieces and a closing piece join into a JSON object
            // with one text field that ends in "end".
            const std::string piece = i == 0 ? "{\"text\": \"" : (i == 499 ? "end\"}" : "abc ");
            event(chunk(json{
                {"tool_calls", json::array({json{{"index", call}, {"function", {{"arguments", piece}}}}})}}));
        }
    }
    // The [DONE] sentinel closes the stream after the last event.
    s += "data: [DONE]\n\n";
    return s;
}

const std::string& stream_bytes() {
    // Built once and shared by both parse benchmarks, so making the stream is never timed.
    static const std::string s = recorded_stream();
    return s;
}

constexpr std::size_t kSegment = 1460;  // what one TCP segment typically carries

void BM_SseParse(benchmark::State& state) {
    const std::string& s = stream_bytes();
    for (auto _ : state) {
        // A new parser each iteration, so no bytes buffered by the previous pass carry over.
        lumora::sse::Parser parser;
        std::size_t events = 0;
        // Feeding 1460-byte slices cuts events across feed calls, so the parser must keep partial
        // events between calls.
        for (std::size_t i = 0; i < s.size(); i += kSegment)
            parser.feed(std::string_view(s).substr(i, kSegment),
                        [&](const lumora::sse::Event&) { ++events; });
        benchmark::DoNotOptimize(events);
    }
    // Setting bytes processed to iterations times the stream size makes the report show bytes per
    // second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_SseParse);

void BM_SseParseAndAssemble(benchmark::State& state) {
    const std::string& s = stream_bytes();
    for (auto _ : state) {
        lumora::sse::Parser parser;
        StreamAssembler assembler;
        for (std::size_t i = 0; i < s.size(); i += kSegment) {
            parser.feed(std::string_view(s).substr(i, kSegment), [&](const lumora::sse::Event& ev) {
                ChatChunk c;
                // The chunk c gets this event's output and is then dropped, while the assembler
                // keeps the running reply for finish().
                assembler.add(ev.data, &c);
            });
        }
        const ChatReply reply = assembler.finish();
        // Both tool calls must come out of finish(), or the timing is not counted.
        if (reply.tool_calls.size() != 2) state.SkipWithError("tool calls were not assembled");
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_SseParseAndAssemble);

// One fake provider for every round-trip benchmark, made on first use and kept until the program
// exits.
lumora::fakes::FakeProvider& fake() {
    static lumora::fakes::FakeProvider f;
    return f;
}

void BM_ChatRoundTrip(benchmark::State& state) {
    OpenAIOptions o;
    o.model = "fake-model";
    o.api_key = "sk-bench";
    o.base_url = fake().base_url();
    OpenAIChatModel model(o);
    const std::vector<Message> msgs = {Message::user("你好")};
    for (auto _ : state) {
        const ChatReply r = model.invoke(msgs);
        if (r.content.empty()) state.SkipWithError("empty reply");
        benchmark::DoNotOptimize(r);
    }
    fake().clear_requests();
}
BENCHMARK(BM_ChatRoundTrip)->UseRealTime();

// A libcurl write callback that appends size * n bytes to the std::string given as WRITEDATA.
// Returning that same count tells libcurl that every byte was taken.
size_t collect(char* d, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, size * n);
    return size * n;
}

void BM_RawCurlRoundTrip(benchmark::State& state) {
    const std::string url = fake().base_url() + "/chat/completions";
    const std::string body = R"({"model":"fake-model","messages":[{"role":"user","content":"你好"}]})";
    for (auto _ : state) {
        // A new easy handle each iteration, so no connection is reused between requests.
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
        std::string out;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // POSTFIELDS makes the request a POST. libcurl does not copy this buffer, and body
        // outlives every perform.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
        // NOSIGNAL keeps libcurl from using signals, which matters in a process with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Arg 1 asks for compressed bodies as the chat client does, so the server's gzip
        // cost is on both sides of the comparison.
        if (state.range(0) == 1) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        if (curl_easy_perform(curl) != CURLE_OK || out.empty()) state.SkipWithError("request failed");
        // Freed only after perform, since libcurl reads the header list during the transfer.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        benchmark::DoNotOptimize(out);
    }
    fake().clear_requests();
}
// Arg 0 asks for the body uncompressed and Arg 1 compressed.
BENCHMARK(BM_RawCurlRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// The HTTP module alone, same request: separates transport cost from the chat layer's.
void BM_HttpModuleRoundTrip(benchmark::State& state) {
    lumora::http::Request req;
    req.method = "POST";
    req.url = fake().base_url() + "/chat/completions";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}};
    req.body = R"({"model":"fake-model","messages":[{"role":"user","content":"你好"}]})";
    for (auto _ : state) {
        const auto resp = lumora::http::perform(req);
        if (!resp.ok()) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(resp);
    }
    fake().clear_requests();
}
BENCHMARK(BM_HttpModuleRoundTrip)->UseRealTime();

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
