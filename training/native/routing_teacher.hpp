#pragma once
/// A lookahead teacher for the routing policy: at a decision of the engine's
/// own episode it scores each of the engine's candidate swaps by the cheapest
/// sequence of up to `depth` swaps that starts with it, simulating on the
/// lookahead window which gates become executable after each swap.
///
/// A sequence costs what it adds to the output (three two-qubit gates a swap,
/// one when the swap follows a CX on the same pair, which the output DAG
/// merges into two CX) plus `distance_weight` times the weighted distance left
/// in the window: sum over unexecuted gates of decay^layer * (distance - 1).
/// A sequence may stop after any swap, so a longer one is taken only when its
/// swaps pay for themselves. Deeper swaps are drawn from the edges that bring
/// an executable-next gate closer, and only the `width` best of them by their
/// own one-swap cost are searched further. SABRE (Li, Ding, Xie, ASPLOS 2019)
/// is the depth-1 case of this score without the merge discount and with means
/// in place of sums; the teacher is a probe tool and never part of the module.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "routing/env.hpp"
#include "routing/policy.hpp"
#include "routing/routing.hpp"
#include "support/random.hpp"

namespace korvex::routing::teacher {

/// How the teacher searches and weighs.
struct TeacherSettings {
    /// Swaps per searched sequence, the first one the engine's candidate.
    std::size_t depth = 2;
    /// Children searched below the first swap, the best by their one-swap cost.
    std::size_t width = 8;
    /// Two-qubit gates one unit of weighted window distance stands for.
    double distance_weight = 4.0;
    /// Weight of lookahead layer l relative to the front layer: decay^l.
    double layer_decay = 0.5;
    /// Whether a swap right after a CX on its pair costs one gate instead of three.
    bool merge_aware = true;
};

class LookaheadTeacher {
public:
    explicit LookaheadTeacher(const Device& device)
        : n_(device.num_qubits), coupling_map_(device.coupling_map), neighbours_(device.num_qubits) {
        distances_.assign(n_ * n_, 0);
        for (std::uint64_t p = 0; p < n_; ++p) {
            for (std::uint64_t q = 0; q < n_; ++q) distances_[p * n_ + q] = device.dists.at(p).at(q);
        }
        for (const auto& [a, b] : device.coupling_map) {
            if (a == b) continue;
            neighbours_[a].push_back(static_cast<std::int32_t>(b));
            neighbours_[b].push_back(static_cast<std::int32_t>(a));
        }
        for (auto& list : neighbours_) {
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    }

    /// The cost of the best sequence starting with each candidate of `env`,
    /// whose layers and candidates must be current (after `collect_candidates`).
    std::vector<double> slot_costs(const RoutingEnv& env, const TeacherSettings& settings) {
        settings_ = settings;
        load(env);
        std::vector<double> costs;
        costs.reserve(env.actions().size());
        for (std::uint64_t edge : env.actions()) {
            const auto [a, b] = coupling_map_.at(edge);
            const std::size_t mark = undo_.size();
            const double cost = swap(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
            costs.push_back(cost + best_continuation(1));
            undo_to(mark);
            last_swap_ = {-1, -1};
        }
        return costs;
    }

private:
    struct WindowGate {
        std::int32_t label0, label1;
        /// The window gates just before this one on each label, or -1.
        std::int32_t before0, before1;
        double weight;
        bool cx;
    };

    std::uint64_t n_;
    std::vector<QubitPair> coupling_map_;
    std::vector<std::int32_t> distances_;
    std::vector<std::vector<std::int32_t>> neighbours_;
    TeacherSettings settings_;

    // The simulated state, changed in place and restored from `undo_`.
    std::vector<WindowGate> gates_;
    std::vector<std::int32_t> executed_;
    std::vector<std::int32_t> label_at_;     // physical -> label
    std::vector<std::int32_t> position_of_;  // label -> physical
    /// Per physical qubit, the other qubit of the CX it last took part in when
    /// that CX is the last gate on both; -1 otherwise.
    std::vector<std::int32_t> cx_partner_;
    std::vector<std::pair<std::int32_t*, std::int32_t>> undo_;
    std::pair<std::int32_t, std::int32_t> last_swap_{-1, -1};
    std::vector<std::int32_t> last_on_label_;

    std::int32_t distance(std::int32_t p, std::int32_t q) const {
        return distances_[static_cast<std::uint64_t>(p) * n_ + static_cast<std::uint64_t>(q)];
    }

    void set(std::int32_t& slot, std::int32_t value) {
        if (slot == value) return;
        undo_.emplace_back(&slot, slot);
        slot = value;
    }

    void undo_to(std::size_t mark) {
        while (undo_.size() > mark) {
            *undo_.back().first = undo_.back().second;
            undo_.pop_back();
        }
    }

    void load(const RoutingEnv& env) {
        const auto& log_to_phys = env.log_to_phys();
        position_of_.assign(log_to_phys.begin(), log_to_phys.end());
        label_at_.assign(n_, -1);
        for (std::size_t label = 0; label < position_of_.size(); ++label) label_at_[position_of_[label]] = label;
        cx_partner_.assign(n_, -1);
        const CircuitDag& output = env.output();
        for (std::uint64_t p = 0; p < n_; ++p) {
            const auto latest = output.last_node(p);
            if (!latest) continue;
            const RoutingGate& gate = output.node(*latest);
            const std::uint64_t other = gate.q0 == p ? gate.q1 : gate.q0;
            if (gate.kind == GateKind::Cx && other < n_ && output.last_node(other) == latest) {
                cx_partner_[p] = static_cast<std::int32_t>(other);
            }
        }
        gates_.clear();
        last_on_label_.assign(position_of_.size(), -1);
        double weight = 1.0;
        for (std::size_t l = 0; l < env.layer_count(); ++l, weight *= settings_.layer_decay) {
            for (NodeId id : env.layer(l)) {
                const RoutingGate& gate = env.input().node(id);
                // Markers order gates but need no routing of their own.
                if (gate.kind == GateKind::Sequenced || gate.kind == GateKind::Fence) continue;
                const auto l0 = static_cast<std::int32_t>(gate.q0), l1 = static_cast<std::int32_t>(gate.q1);
                gates_.push_back({l0, l1, last_on_label_[l0], last_on_label_[l1], weight, gate.kind == GateKind::Cx});
                last_on_label_[l0] = last_on_label_[l1] = static_cast<std::int32_t>(gates_.size() - 1);
            }
        }
        executed_.assign(gates_.size(), 0);
        undo_.clear();
        last_swap_ = {-1, -1};
    }

    bool ready(const WindowGate& gate) const {
        return (gate.before0 < 0 || executed_[gate.before0]) && (gate.before1 < 0 || executed_[gate.before1]);
    }

    /// Swaps physical a and b, runs what becomes executable in the window, and
    /// returns the two-qubit gates the swap adds to the output.
    double swap(std::int32_t a, std::int32_t b) {
        const bool merges = settings_.merge_aware && cx_partner_[a] == b && cx_partner_[b] == a;
        const std::int32_t label_a = label_at_[a], label_b = label_at_[b];
        set(label_at_[a], label_b);
        set(label_at_[b], label_a);
        if (label_b >= 0) set(position_of_[label_b], a);
        if (label_a >= 0) set(position_of_[label_a], b);
        set(cx_partner_[a], -1);
        set(cx_partner_[b], -1);
        last_swap_ = {std::min(a, b), std::max(a, b)};
        // One pass in window order: a gate's predecessors come before it.
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            const WindowGate& gate = gates_[i];
            if (executed_[i] || !ready(gate)) continue;
            const std::int32_t p0 = position_of_[gate.label0], p1 = position_of_[gate.label1];
            if (distance(p0, p1) != 1) continue;
            set(executed_[i], 1);
            set(cx_partner_[p0], gate.cx ? p1 : -1);
            set(cx_partner_[p1], gate.cx ? p0 : -1);
        }
        return merges ? 1.0 : 3.0;
    }

    double window_distance() const {
        double total = 0.0;
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            if (executed_[i]) continue;
            const WindowGate& gate = gates_[i];
            total += gate.weight * (distance(position_of_[gate.label0], position_of_[gate.label1]) - 1);
        }
        return total;
    }

    /// Edges that bring some executable-next gate closer, each once, never the last swap again.
    std::vector<std::pair<std::int32_t, std::int32_t>> deeper_candidates() const {
        std::vector<std::pair<std::int32_t, std::int32_t>> edges;
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            const WindowGate& gate = gates_[i];
            if (executed_[i] || !ready(gate)) continue;
            const std::int32_t p0 = position_of_[gate.label0], p1 = position_of_[gate.label1];
            const std::int32_t now = distance(p0, p1);
            for (const auto& [from, to] : {std::pair{p0, p1}, std::pair{p1, p0}}) {
                for (std::int32_t next : neighbours_[from]) {
                    if (distance(next, to) >= now) continue;
                    const std::pair<std::int32_t, std::int32_t> edge{std::min(from, next), std::max(from, next)};
                    if (edge == last_swap_ || std::find(edges.begin(), edges.end(), edge) != edges.end()) continue;
                    edges.push_back(edge);
                }
            }
        }
        return edges;
    }

    /// The cheapest way on from here after `done` swaps: stop (the distance
    /// left) or take up to depth - done more swaps.
    double best_continuation(std::size_t done) {
        const double stop = settings_.distance_weight * window_distance();
        if (done >= settings_.depth) return stop;
        const auto edges = deeper_candidates();
        if (edges.empty()) return stop;
        const auto previous = last_swap_;
        // Rank the children by their own one-swap cost, then search the best `width`.
        std::vector<std::pair<double, std::size_t>> ranked;
        ranked.reserve(edges.size());
        for (std::size_t k = 0; k < edges.size(); ++k) {
            const std::size_t mark = undo_.size();
            const double cost = swap(edges[k].first, edges[k].second);
            ranked.emplace_back(cost + settings_.distance_weight * window_distance(), k);
            undo_to(mark);
            last_swap_ = previous;
        }
        std::sort(ranked.begin(), ranked.end());
        if (ranked.size() > settings_.width) ranked.resize(settings_.width);
        double best = stop;
        for (const auto& [one_swap, k] : ranked) {
            double value = one_swap;
            if (done + 1 < settings_.depth) {
                const std::size_t mark = undo_.size();
                const double cost = swap(edges[k].first, edges[k].second);
                value = cost + best_continuation(done + 1);
                undo_to(mark);
                last_swap_ = previous;
            }
            best = std::min(best, value);
        }
        return best;
    }
};

/// After a long stall the teacher may be circling: like SABRE's release valve, only the swaps that
/// bring the closest front gate nearer stay (when the candidates hold one).
inline void release_valve(const RoutingEnv& env, const Device& device, std::vector<double>& costs) {
    std::int32_t closest = std::numeric_limits<std::int32_t>::max();
    QubitPair target{0, 0};
    for (NodeId id : env.layer(0)) {
        const RoutingGate& gate = env.input().node(id);
        if (gate.kind == GateKind::Sequenced || gate.kind == GateKind::Fence) continue;
        const std::uint64_t p0 = env.log_to_phys().at(gate.q0), p1 = env.log_to_phys().at(gate.q1);
        if (device.dists[p0][p1] < closest) {
            closest = device.dists[p0][p1];
            target = {p0, p1};
        }
    }
    const auto nearer = [&](std::uint64_t edge) {
        const auto [a, b] = device.coupling_map.at(edge);
        const auto moved = [&](std::uint64_t p) { return p == a ? b : p == b ? a : p; };
        return device.dists[moved(target.first)][moved(target.second)] < closest;
    };
    if (std::none_of(env.actions().begin(), env.actions().end(), nearer)) return;
    for (std::size_t k = 0; k < costs.size(); ++k) {
        if (!nearer(env.actions()[k])) costs[k] = std::numeric_limits<double>::infinity();
    }
}

/// Whether swapping `edge` would only undo the swap that is the last gate on both its qubits
/// (the output cancels the pair): never a choice, lest a search circle for free.
inline bool undoes_swap(const RoutingEnv& env, const Device& device, std::uint64_t edge) {
    const auto [a, b] = device.coupling_map.at(edge);
    const auto latest = env.output().last_node(a);
    return latest && env.output().last_node(b) == latest && env.output().node(*latest).kind == GateKind::Swap;
}

/// Rules out the candidates that undo a swap, while another is left.
inline void rule_out_undoing(const RoutingEnv& env, const Device& device, std::vector<double>& costs) {
    if (costs.size() < 2) return;
    for (std::size_t k = 0; k < costs.size(); ++k) {
        if (undoes_swap(env, device, env.actions()[k])) costs[k] = std::numeric_limits<double>::infinity();
    }
}

/// One episode of the engine driven by the teacher, and what cloning reads from it.
struct TeacherEpisode {
    /// Each step's 128 features, one step after the other.
    std::vector<float> rows;
    /// Each step's 16 slots, 1 on the teacher's cheapest.
    std::vector<std::uint8_t> ties;
    RoutingResult result;
    std::uint64_t swaps = 0;
};

/// Routes `gates` in the engine's own episode (its step order and generator use, so the
/// features are the policy's), taking a random slot among the teacher's cheapest.
inline TeacherEpisode teach_episode(const std::vector<RoutingGate>& gates, const Device& device,
                                    const TeacherSettings& settings, std::uint64_t seed) {
    TeacherEpisode episode;
    LookaheadTeacher teacher(device);
    RandomGenerator random(seed);
    RoutingEnv env(gates, device, false);
    env.execute_ready();
    const std::uint64_t step_cap = 20 * gates.size() + 1000;
    std::uint64_t gates_left = env.input().node_count(), stalled = 0;
    const std::uint64_t release_after = 2 * device.num_qubits;
    std::vector<std::size_t> cheapest;
    for (std::uint64_t step = 0; !env.finished() && step < step_cap; ++step) {
        env.lookahead_layers();
        env.shuffle_layers(random);
        env.collect_candidates(random);
        env.swap_features();
        std::vector<double> costs = teacher.slot_costs(env, settings);
        rule_out_undoing(env, device, costs);
        if (env.input().node_count() < gates_left) {
            gates_left = env.input().node_count();
            stalled = 0;
        } else if (++stalled > release_after) {
            release_valve(env, device, costs);
        }
        episode.rows.insert(episode.rows.end(), env.features().begin(), env.features().end());
        std::array<std::uint8_t, policy_slot_count> tied{};
        std::size_t slot = costs.size();
        if (!costs.empty()) {
            const double best = *std::min_element(costs.begin(), costs.end());
            cheapest.clear();
            for (std::size_t k = 0; k < costs.size(); ++k) {
                if (costs[k] <= best + 1e-9) {
                    tied[k] = 1;
                    cheapest.push_back(k);
                }
            }
            slot = cheapest[random.below(cheapest.size())];
        }
        episode.ties.insert(episode.ties.end(), tied.begin(), tied.end());
        if (slot < costs.size()) ++episode.swaps;
        env.apply_slot(slot);
        env.execute_ready();
    }
    episode.result = env.result();
    return episode;
}

}  // namespace korvex::routing::teacher
