// fake_provider: a model provider on 127.0.0.1 that answers with scripted replies, so the
// whole program (or a later end-to-end test) can run without a real provider.
//
// Usage:
//   fake_provider [--port N] [--reply TEXT] [--script FILE] [--tool-call NAME [--tool-args JSON]]
//                 [--record FILE] [--quiet]
//
//   --port N       listen on port N (default: a free port, printed on start)
//   --reply TEXT   the reply given whenever no scripted reply is left
//                  (default: "这是模拟回复。")
//   --script FILE  a JSON array of replies served in order before the default, each e.g.
//                  {"content": "..."}
//                  {"reasoning": "...", "content": "..."}
//                  {"tool_calls": [{"name": "list_files", "arguments": {"path": "."}}]}
//                  {"status": 429, "error": "rate limited"}
//                  {"fault": "cut"} (stream dropped half-way) or {"fault": "stall", "stall_ms": 5000}
//                  An entry with "when": "TEXT" answers only requests whose body contains TEXT
//                  (ahead of the plain entries); with "repeat": true it answers every such request,
//                  e.g. the memory layer's fact extraction, whose prompt says "事实提取":
//                  {"when": "事实提取", "repeat": true, "content": "{\"facts\": [\"喜欢喝乌龙茶\"]}"}
//   --record FILE  append every request as one JSON line {"method", "path", "body"} to FILE
//   --tool-call NAME
//                  once the script is used up, answer every new user message with a call of
//                  the tool NAME, and the request that carries its result with the --reply
//                  text: each turn then runs the tool and ends with a text answer
//   --tool-args JSON
//                  the arguments of that call, a JSON object (default: {})
//   --quiet        do not print one line per request on standard error
//
// Watching a tool run end to end, e.g. with the calculator:
//   fake_provider --tool-call calculate --tool-args '{"expression": "1+2"}' --reply "算好了。"
//
// On start it prints "fake_provider listening on http://127.0.0.1:PORT/v1" on standard
// output and serves until SIGINT or SIGTERM. Endpoints: POST /v1/chat/completions (plain
// and "stream": true), /v1/embeddings, /v1/images/generations, and Ollama's /api/chat.
//
// Pointing the program at it: in coreball/config.json set
//   "configured": true, "llm_provider": "custom", "llm_model": "fake-model",
//   "custom_base_url": "http://127.0.0.1:PORT/v1", "custom_key": "any-non-empty-text"
// or export LLM_PROVIDER=custom CUSTOM_BASE_URL=http://127.0.0.1:PORT/v1 CUSTOM_API_KEY=x
// before starting it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "fakes/fake_provider.h"

using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;
using lumora::fakes::fjson;

namespace {

int usage(const char* why) {
    std::cerr << "fake_provider: " << why << "\n"
              << "usage: fake_provider [--port N] [--reply TEXT] [--script FILE] [--tool-call NAME "
                 "[--tool-args JSON]] [--record FILE] [--quiet]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string reply = "这是模拟回复。";
    std::string script_path;
    std::string record_path;
    bool quiet = false;
    std::string tool_call;
    std::string tool_args = "{}";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--port") {
            const char* v = value();
            if (!v) return usage("--port needs a number");
            try {
                port = std::stoi(v);
            } catch (...) {
                return usage("--port needs a number");
            }
            if (port < 0 || port > 65535) return usage("--port out of range");
        } else if (a == "--reply") {
            const char* v = value();
            if (!v) return usage("--reply needs a text");
            reply = v;
        } else if (a == "--script") {
            const char* v = value();
            if (!v) return usage("--script needs a file");
            script_path = v;
        } else if (a == "--tool-call") {
            const char* v = value();
            if (!v || !*v) return usage("--tool-call needs a tool name");
            tool_call = v;
        } else if (a == "--tool-args") {
            const char* v = value();
            if (!v) return usage("--tool-args needs a JSON object");
            const fjson parsed = fjson::parse(v, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object())
                return usage("--tool-args must be a JSON object");
            tool_args = parsed.dump();
        } else if (a == "--record") {
            const char* v = value();
            if (!v) return usage("--record needs a file");
            record_path = v;
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            return usage(("unknown argument: " + a).c_str());
        }
    }

    std::vector<ChatScript> scripts;
    struct Routed {
        std::string when;
        bool repeat;
        ChatScript script;
    };
    std::vector<Routed> routed;
    if (!script_path.empty()) {
        std::ifstream in(script_path);
        if (!in) return usage(("cannot read " + script_path).c_str());
        std::stringstream ss;
        ss << in.rdbuf();
        const fjson j = fjson::parse(ss.str(), nullptr, false);
        if (j.is_discarded() || !j.is_array()) return usage("the script must be a JSON array");
        try {
            for (const auto& entry : j) {
                if (entry.is_object() && entry.contains("when")) {
                    fjson rest = entry;
                    rest.erase("when");
                    rest.erase("repeat");
                    if (!entry["when"].is_string()) return usage("\"when\" must be a text");
                    routed.push_back({entry["when"].get<std::string>(), entry.value("repeat", false),
                                      ChatScript::from_json(rest)});
                } else {
                    scripts.push_back(ChatScript::from_json(entry));
                }
            }
        } catch (const std::exception& e) {
            return usage(e.what());
        }
    }

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        FakeProvider fake(port);
        fake.set_default_chat(ChatScript::text(reply));
        for (auto& s : scripts) fake.push_chat(std::move(s));
        if (!tool_call.empty())
            fake.set_chat_responder(lumora::fakes::tool_call_per_turn(tool_call, tool_args));
        for (auto& r : routed) {
            if (r.repeat)
                fake.set_chat_for(r.when, std::move(r.script));
            else
                fake.push_chat_for(r.when, std::move(r.script));
        }
        auto record = std::make_shared<std::ofstream>();
        if (!record_path.empty()) {
            record->open(record_path, std::ios::app);
            if (!*record) return usage(("cannot write " + record_path).c_str());
        }
        auto record_mutex = std::make_shared<std::mutex>();
        fake.set_observer([quiet, record, record_mutex](const lumora::fakes::RecordedRequest& r) {
            if (!quiet)
                std::cerr << r.method << " " << r.path << " (" << r.body.size() << " bytes)" << std::endl;
            if (record->is_open()) {
                std::lock_guard<std::mutex> lock(*record_mutex);
                *record << fjson{{"method", r.method},
                                 {"path", r.path},
                                 {"body", r.json.is_null() ? fjson(r.body) : r.json}}
                               .dump(-1, ' ', false, fjson::error_handler_t::replace)
                        << std::endl;
            }
        });
        std::cout << "fake_provider listening on " << fake.base_url() << std::endl;
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::cerr << "fake_provider: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
