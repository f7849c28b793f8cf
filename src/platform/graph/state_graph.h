#pragma once
// A small state-graph runtime: named nodes over a state, plain and conditional edges, a
// merge rule that folds each node's update into the state, a recursion limit, per-node
// update streaming, and a way for the caller to stop a run between nodes. Nodes run one at
// a time on the calling thread; there is no event loop of its own. `Ctx` is whatever a run
// hands its nodes (the agent passes its per-turn observer and bookkeeping).
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace lumora::graph {

inline const std::string END = "__end__";

// The run took more node steps than the recursion limit allows.
class RecursionError : public std::runtime_error {
  public:
    explicit RecursionError(int limit)
        : std::runtime_error("Recursion limit of " + std::to_string(limit) +
                             " reached without hitting a stop condition. You can increase the limit by "
                             "setting the `recursion_limit` config key."),
          limit_(limit) {}
    int limit() const { return limit_; }

  private:
    int limit_;
};

// Thrown by a node or a callback to end a run where it stands (the caller asked to stop).
class Interrupted : public std::exception {
  public:
    const char* what() const noexcept override { return "interrupted"; }
};

template <class State, class Ctx>
class StateGraph {
  public:
    // A node returns its update: a State holding only what the node changes.
    using Node = std::function<State(const State&, Ctx&)>;
    using Merge = std::function<void(State& into, State&& update)>;
    // Returns the next node's name, or END.
    using Router = std::function<std::string(const State&)>;
    // Called after every node with its name and its update (per-node update streaming).
    using UpdateSink = std::function<void(const std::string& node, const State& update)>;

    explicit StateGraph(Merge merge) : merge_(std::move(merge)) {}

    void add_node(const std::string& name, Node node) { nodes_[name] = std::move(node); }
    void set_entry_point(const std::string& name) { entry_ = name; }
    void add_edge(const std::string& from, const std::string& to) {
        routes_[from] = [to](const State&) { return to; };
    }
    void add_conditional_edges(const std::string& from, Router router) { routes_[from] = std::move(router); }
    void set_recursion_limit(int limit) { limit_ = limit; }
    int recursion_limit() const { return limit_; }

    // Runs from the entry point until a route gives END. `go_on`, asked before every node,
    // ends the run with Interrupted when it answers false. Throws RecursionError past the
    // limit; exceptions of nodes and callbacks propagate.
    State invoke(State state, Ctx& ctx, const UpdateSink& on_update = {},
                 const std::function<bool()>& go_on = {}) const {
        std::string current = entry_;
        int steps = 0;
        while (current != END) {
            if (++steps > limit_) throw RecursionError(limit_);
            if (go_on && !go_on()) throw Interrupted();
            const auto node = nodes_.find(current);
            if (node == nodes_.end()) throw std::logic_error("graph has no node '" + current + "'");
            State update = node->second(state, ctx);
            if (on_update) on_update(current, update);
            merge_(state, std::move(update));
            const auto route = routes_.find(current);
            current = route == routes_.end() ? END : route->second(state);
        }
        return state;
    }

  private:
    Merge merge_;
    std::map<std::string, Node> nodes_;
    std::map<std::string, Router> routes_;
    std::string entry_;
    int limit_ = 25;
};

}  // namespace lumora::graph
