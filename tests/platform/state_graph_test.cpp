/*
 * Checks the state graph runner on a small counting graph. A start node sets n to 0, and an inc
 * node adds one and routes back to itself until n reaches 3. The merge appends logs and replaces n
 * only when an update sets it. The tests trace the merged state, the per-node stream, the
 * recursion limit and a caller's stop check.
 */
#include "platform/graph/state_graph.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace graph = lumora::graph;

namespace {

struct Count {
    std::vector<std::string> log;  // appended
    std::optional<int> n;          // replaced
};

struct Ctx {
    int calls = 0;
};

graph::StateGraph<Count, Ctx> counting_graph() {
    graph::StateGraph<Count, Ctx> g([](Count& into, Count&& update) {
        for (auto& l : update.log) into.log.push_back(std::move(l));
        if (update.n) into.n = update.n;
    });
    g.set_entry_point("start");
    g.add_node("start", [](const Count&, Ctx& c) {
        ++c.calls;
        return Count{{"start"}, 0};
    });
    g.add_node("inc", [](const Count& s, Ctx& c) {
        ++c.calls;
        return Count{{"inc"}, *s.n + 1};
    });
    g.add_edge("start", "inc");
    g.add_conditional_edges("inc", [](const Count& s) { return *s.n < 3 ? std::string("inc") : graph::END; });
    return g;
}

}  // namespace

TEST(StateGraph, MergesUpdatesFollowsRoutesAndStreamsEachNode) {
    auto g = counting_graph();
    Ctx ctx;
    std::vector<std::string> updates;
    const Count out = g.invoke(
        Count{{"input"}, std::nullopt}, ctx,
        [&](const std::string& node, const Count& u) { updates.push_back(node + std::to_string(*u.n)); });
    EXPECT_EQ(out.log, (std::vector<std::string>{"input", "start", "inc", "inc", "inc"}));
    EXPECT_EQ(*out.n, 3);
    EXPECT_EQ(updates, (std::vector<std::string>{"start0", "inc1", "inc2", "inc3"}));
    // Four node runs: start once and inc three times.
    EXPECT_EQ(ctx.calls, 4);
}

TEST(StateGraph, RecursionLimitCountsNodeStepsAndCallerCanStop) {
    auto g = counting_graph();
    g.set_recursion_limit(4);  // exactly enough
    Ctx ctx;
    EXPECT_NO_THROW(g.invoke(Count{}, ctx));
    g.set_recursion_limit(3);
    Ctx again;
    EXPECT_THROW(g.invoke(Count{}, again), graph::RecursionError);
    // The limit counts node runs, so with a limit of 3 the fourth run throws before it happens.
    EXPECT_EQ(again.calls, 3);

    g.set_recursion_limit(50);
    Ctx stopped;
    int asked = 0;
    // The callback's third answer is false, and by then two nodes have run.
    EXPECT_THROW(g.invoke(Count{}, stopped, {}, [&] { return ++asked < 3; }), graph::Interrupted);
    EXPECT_EQ(stopped.calls, 2);
}
