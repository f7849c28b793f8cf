#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/sse.h"

using lumora::sse::Event;
using lumora::sse::LineSplitter;
using lumora::sse::Parser;

namespace {

std::vector<Event> parse_in_pieces(const std::string& stream, std::size_t piece) {
    Parser p;
    std::vector<Event> out;
    for (std::size_t i = 0; i < stream.size(); i += piece)
        p.feed(std::string_view(stream).substr(i, piece), [&](const Event& e) { out.push_back(e); });
    p.finish();
    return out;
}

}  // namespace

TEST(SseParser, EventsSurviveAnySplitOfTheStream) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> data;
    };
    const std::vector<Case> cases = {
        {"lf", "data: a\n\ndata: b\n\n", {"a", "b"}},
        {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
        {"cr only", "data: a\r\rdata: b\r\r", {"a", "b"}},
        {"multi-line data", "data: one\ndata: two\n\n", {"one\ntwo"}},
        {"comments and unknown fields", ": keep-alive\nretry: 10\nfoo: bar\ndata: x\n\n", {"x"}},
        {"no space after colon", "data:x\n\ndata:  y\n\n", {"x", " y"}},
        {"bom",
         "\xEF\xBB\xBF"
         "data: a\n\n",
         {"a"}},
        {"blank lines without data dispatch nothing", "\n\nevent: ping\n\ndata: z\n\n", {"z"}},
        {"utf-8", "data: {\"content\":\"你好\"}\n\n", {"{\"content\":\"你好\"}"}},
    };
    for (const auto& c : cases) {
        for (std::size_t piece :
             {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), c.stream.size()}) {
            const auto events = parse_in_pieces(c.stream, piece);
            std::vector<std::string> data;
            for (const auto& e : events) data.push_back(e.data);
            EXPECT_EQ(data, c.data) << c.name << " piece " << piece;
        }
    }
}

TEST(SseParser, EventNameAndIdAreReported) {
    const auto events = parse_in_pieces("id: 7\nevent: error\ndata: bad\n\ndata: next\n\n", 4);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "error");
    EXPECT_EQ(events[0].id, "7");
    EXPECT_EQ(events[1].event, "message");
    EXPECT_EQ(events[1].id, "7");  // the last id carries over
}

TEST(SseParser, UnterminatedEventAtEndIsDropped) {
    Parser p;
    std::vector<Event> out;
    p.feed("data: whole\n\ndata: {\"half", [&](const Event& e) { out.push_back(e); });
    EXPECT_TRUE(p.finish());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "whole");
}

TEST(LineSplitter, SplitsNdjsonAcrossPieces) {
    LineSplitter s;
    std::vector<std::string> lines;
    auto sink = [&](std::string_view l) { lines.emplace_back(l); };
    s.feed("{\"a\":1}\r\n{\"b\"", sink);
    s.feed(":2}\n\n{\"c\":3}", sink);
    EXPECT_TRUE(s.finish(sink));
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
}
