// The event-stream parser and the NDJSON line splitter: the events (lines) that come out do
// not depend on how the bytes were cut into pieces by the network.
#include <vector>

#include "fuzz_support.h"
#include "platform/http/sse.h"

using namespace lumora;

namespace {
// Each event is flattened into one string, with the 0x1f byte between event name, data and id, so
// two lists are equal only when every field of every event matches in order.
struct Events {
    std::vector<std::string> list;
    void add(const sse::Event& e) { list.push_back(e.event + '\x1f' + e.data + '\x1f' + e.id); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The piece length is 1 to 7 bytes: a first byte of 10 gives 10 % 7 + 1 = 4, so the rest of
    // the input is fed in 4-byte pieces, with a shorter last one.
    const size_t piece = data[0] % 7 + 1;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    Events whole, cut;
    sse::Parser a, b;
    a.feed(body, [&](const sse::Event& e) { whole.add(e); });
    const bool a_partial = a.finish();
    for (size_t i = 0; i < body.size(); i += piece)
        b.feed(body.substr(i, piece), [&](const sse::Event& e) { cut.add(e); });
    // The value finish returns must also agree between the whole and the cut feed.
    const bool b_partial = b.finish();
    FUZZ_CHECK(whole.list == cut.list && a_partial == b_partial);

    std::vector<std::string> lines_whole, lines_cut;
    sse::LineSplitter la, lb;
    la.feed(body, [&](std::string_view l) { lines_whole.emplace_back(l); });
    la.finish([&](std::string_view l) { lines_whole.emplace_back(l); });
    for (size_t i = 0; i < body.size(); i += piece)
        lb.feed(body.substr(i, piece), [&](std::string_view l) { lines_cut.emplace_back(l); });
    lb.finish([&](std::string_view l) { lines_cut.emplace_back(l); });
    FUZZ_CHECK(lines_whole == lines_cut);
    // Any line emitted, by feed or by finish, must be non-empty and hold no newline.
    for (const auto& l : lines_whole) FUZZ_CHECK(!l.empty() && l.find('\n') == std::string::npos);
    return 0;
}
