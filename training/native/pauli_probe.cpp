/// _pauli_probe: the Pauli-network engine's own state and attempt, reachable
/// from Python for the training package. Built from the module's sources (never
/// part of it). Three things live here:
///
/// - `attempt` and `run`: the engine's greedy rollout on a weight file given as
///   bytes with a seeded generator, and what the policy saw and chose at every
///   step, for the parity tests and for judging candidates;
/// - a batch of networks stepped from Python (`Batch`): the trainer's
///   environment is the engine's own `PauliNetwork`, `observe` and
///   `apply_action`, so only the step loop around them is the trainer's;
/// - the expert: every action scored by its cost plus the cheapest of several
///   classical completions, run on a bit-packed copy of the state because it
///   plays out hundreds of completions per state.

#include "probe_binding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clifford/circuit.hpp"
#include "common/model_config.hpp"
#include "models/dense_network.hpp"
#include "pauli/pauli_network.hpp"
#include "pauli/synthesis.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::probe;

std::vector<std::uint64_t> unsigned_list(PyObject* sequence) {
    return probe::unsigned_list(sequence, "expected a sequence of integers", "expected non-negative integers");
}

IndexLists index_lists(PyObject* sequence) {
    IndexLists lists;
    for_each_item(sequence, "expected a sequence of integer lists",
                  [&](PyObject* item) { lists.push_back(unsigned_list(item)); });
    return lists;
}

std::vector<std::string> text_list(PyObject* sequence) {
    std::vector<std::string> texts;
    for_each_item(sequence, "expected a sequence of texts", [&](PyObject* item) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &length);
        if (text == nullptr) replace_error(PyExc_TypeError, "expected texts");
        texts.emplace_back(text, static_cast<std::size_t>(length));
    });
    return texts;
}

std::vector<std::uint8_t> bytes_list(std::span<const std::byte> bytes) {
    std::vector<std::uint8_t> values(bytes.size());
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

/// The model as `PauliSynthesis` builds it from the zoo's tables: act_gates as
/// (name, [qubits]) pairs, valid_perms and act_perms as lists of integer lists.
/// Without weights the network is left empty (the trainer evaluates its own).
common::PauliModel model_from(PyObject* weights, PyObject* act_gates, PyObject* valid_perms, PyObject* act_perms,
                              unsigned long long qubits, unsigned long long step_limit, unsigned long long horizon) {
    common::PauliModel model;
    if (weights != Py_None) {
        Buffer blob;
        if (PyObject_GetBuffer(weights, &blob.view, PyBUF_SIMPLE) != 0) {
            replace_error(PyExc_TypeError, "weights must be bytes");
        }
        model.network = value_or_raise(models::load_dense_network(tensors_of(blob.bytes()), models::Activation::relu,
                                                                  models::OnesOrder::bias_then_columns));
    }
    std::vector<GateSpec> gates;
    for_each_item(act_gates, "expected a sequence of (name, qubits) gates", [&](PyObject* item) {
        PyObject* name = nullptr;
        PyObject* gate_qubits = nullptr;
        if (!PyArg_ParseTuple(item, "UO", &name, &gate_qubits)) {
            replace_error(PyExc_TypeError, "expected (name, qubits) gates");
        }
        gates.emplace_back(PyUnicode_AsUTF8(name), unsigned_list(gate_qubits));
    });
    model.actions = common::to_actions(gates);
    model.valid_perms = index_lists(valid_perms);
    model.act_perms = index_lists(act_perms);
    model.qubits = qubits;
    model.step_limit = step_limit;
    model.horizon = horizon;
    return model;
}

PyObject* records_of(const clifford::NamedGateList& gates) {
    return list_of(gates, [](const clifford::NamedGate& gate) {
        return Py_BuildValue("(s(KK)(Ki))", gate.name.c_str(), static_cast<unsigned long long>(gate.qubits.first),
                             static_cast<unsigned long long>(gate.qubits.second),
                             static_cast<unsigned long long>(gate.extra.first), static_cast<int>(gate.extra.second));
    });
}

/// Records each step's draw, observation ones and choice around the engine's greedy chooser.
class RecordingChooser final : public pauli::ActionChooser {
public:
    explicit RecordingChooser(const common::PauliModel& model) : model_(model) {}
    std::uint64_t choose(const pauli::StepView& step) override {
        pauli::observe(step.network, model_, step.permutation, scratch_);
        const std::uint64_t output = pauli::policy_argmax(model_, scratch_);
        trace.push_back({step.permutation_index, scratch_.ones, output});
        return output;
    }
    struct Step {
        std::uint64_t permutation_index;
        std::vector<std::uint64_t> ones;
        std::uint64_t output;
    };
    std::vector<Step> trace;

private:
    const common::PauliModel& model_;
    pauli::PolicyScratch scratch_;
};

/// (records or None, [(k, ones, output)]): an attempt's result and what its chooser recorded.
PyObject* attempt_result(const Result<clifford::NamedGateList>& gates,
                         const std::vector<RecordingChooser::Step>& trace) {
    Reference steps(list_of(trace, [](const RecordingChooser::Step& step) {
        return Py_BuildValue("(KNK)", static_cast<unsigned long long>(step.permutation_index), index_list(step.ones),
                             static_cast<unsigned long long>(step.output));
    }));
    if (!steps) return nullptr;
    if (!gates) return Py_BuildValue("(ON)", Py_None, steps.release());
    return Py_BuildValue("(NN)", records_of(gates.value()), steps.release());
}

/// attempt(weights, act_gates, valid_perms, act_perms, qubits, step_limit, horizon, tableau, labels, seed)
///   -> (records or None, [(k, ones, output)])
PyObject* attempt(PyObject*, PyObject* args) {
    PyObject *weights, *act_gates, *valid_perms, *act_perms, *labels;
    unsigned long long qubits = 0, step_limit = 0, horizon = 0, seed = 0;
    Buffer tableau;
    if (!PyArg_ParseTuple(args, "OOOOKKKy*OK", &weights, &act_gates, &valid_perms, &act_perms, &qubits, &step_limit,
                          &horizon, &tableau.view, &labels, &seed)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const common::PauliModel model =
            model_from(weights, act_gates, valid_perms, act_perms, qubits, step_limit, horizon);
        RecordingChooser chooser(model);
        RandomGenerator random(seed);
        const Result<clifford::NamedGateList> gates =
            pauli::attempt(model, bytes_list(tableau.bytes()), text_list(labels), chooser, random);
        return attempt_result(gates, chooser.trace);
    });
}

/// Plays given outputs in order (the no-op once they run out), recording each step's draw and observation.
class ScriptedChooser final : public pauli::ActionChooser {
public:
    ScriptedChooser(const common::PauliModel& model, std::vector<std::int64_t> outputs)
        : model_(model), outputs_(std::move(outputs)) {}
    std::uint64_t choose(const pauli::StepView& step) override {
        pauli::observe(step.network, model_, step.permutation, scratch_);
        std::vector<std::uint64_t> ones;
        for (std::uint64_t i = 0; i < scratch_.observation.size(); ++i) {
            if (scratch_.observation[i] == 1) ones.push_back(i);
        }
        const std::uint64_t output =
            next_ < outputs_.size() ? static_cast<std::uint64_t>(outputs_[next_]) : model_.actions.size();
        ++next_;
        trace.push_back({step.permutation_index, std::move(ones), output});
        return output;
    }
    std::vector<RecordingChooser::Step> trace;

private:
    const common::PauliModel& model_;
    std::vector<std::int64_t> outputs_;
    std::size_t next_ = 0;
    pauli::PolicyScratch scratch_;
};

/// scripted_attempt(act_gates, valid_perms, act_perms, qubits, step_limit, horizon, tableau, labels, seed, outputs)
///   -> (records or None, [(k, ones, output)]): the engine's attempt with the outputs given as int64 bytes.
PyObject* scripted_attempt(PyObject*, PyObject* args) {
    PyObject *act_gates, *valid_perms, *act_perms, *labels;
    unsigned long long qubits = 0, step_limit = 0, horizon = 0, seed = 0;
    Buffer tableau, outputs;
    if (!PyArg_ParseTuple(args, "OOOKKKy*OKy*", &act_gates, &valid_perms, &act_perms, &qubits, &step_limit,
                          &horizon, &tableau.view, &labels, &seed, &outputs.view)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const common::PauliModel model =
            model_from(Py_None, act_gates, valid_perms, act_perms, qubits, step_limit, horizon);
        ScriptedChooser chooser(model, int64s_of(outputs.bytes()));
        RandomGenerator random(seed);
        const Result<clifford::NamedGateList> gates =
            pauli::attempt(model, bytes_list(tableau.bytes()), text_list(labels), chooser, random);
        return attempt_result(gates, chooser.trace);
    });
}

/// run(weights, act_gates, valid_perms, act_perms, qubits, step_limit, horizon, num_runs, tableau, labels, seed)
///   -> records or None: the engine's best of `num_runs` greedy attempts.
PyObject* run(PyObject*, PyObject* args) {
    PyObject *weights, *act_gates, *valid_perms, *act_perms, *labels;
    unsigned long long qubits = 0, step_limit = 0, horizon = 0, num_runs = 0, seed = 0;
    Buffer tableau;
    if (!PyArg_ParseTuple(args, "OOOOKKKKy*OK", &weights, &act_gates, &valid_perms, &act_perms, &qubits,
                          &step_limit, &horizon, &num_runs, &tableau.view, &labels, &seed)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        common::PauliModels models;
        models.emplace("model", model_from(weights, act_gates, valid_perms, act_perms, qubits, step_limit, horizon));
        RandomGenerator random(seed);
        const Result<clifford::NamedGateList> gates =
            pauli::run(models, "model", num_runs, bytes_list(tableau.bytes()), text_list(labels), random);
        if (!gates) Py_RETURN_NONE;
        return records_of(gates.value());
    });
}

/// draws(seed, perm_count, steps) -> [k]: the generator's draws in the order an attempt makes them.
PyObject* draws(PyObject*, PyObject* args) {
    unsigned long long seed = 0, perm_count = 0, steps = 0;
    if (!PyArg_ParseTuple(args, "KKK", &seed, &perm_count, &steps)) return nullptr;
    return guarded([&]() -> PyObject* {
        RandomGenerator random(seed);
        std::vector<std::uint64_t> values;
        for (unsigned long long step = 0; step < steps; ++step) values.push_back(random.below(perm_count));
        return index_list(values);
    });
}

// --- the expert's bit-packed state --------------------------------------------

constexpr std::uint64_t max_qubits = 8;
constexpr std::int64_t cx_cost = 100;

/// The network state packed one matrix row per word: bit c of rows[r] is entry
/// (r, c), so a gate is two word operations and the emission test is a handful
/// of word operations over all rotations at once. Only the set of pending
/// rotations matters for cost, not the engine's emission order.
struct Packed {
    std::uint64_t n = 0;
    std::array<std::uint64_t, 2 * max_qubits> rows{};
    /// Bits of the rotation columns still pending.
    std::uint64_t pending = 0;
    /// Per column: the earlier rotation columns it anticommutes with (fixed for the attempt).
    const std::array<std::uint64_t, 64>* blockers = nullptr;
    std::int64_t cost = 0;
    /// Where the gates applied are written as action indices, when recording.
    std::vector<std::uint16_t>* trace = nullptr;
    /// Action index by (kind, first, second); -1 for gates outside the action set.
    const std::array<std::int16_t, 4 * max_qubits * max_qubits>* actions = nullptr;
};

void record(Packed& state, common::ActionKind kind, std::uint64_t a, std::uint64_t b) {
    if (state.trace == nullptr) return;
    const std::int16_t index = (*state.actions)[(static_cast<std::size_t>(kind) * max_qubits + a) * max_qubits + b];
    expect(index >= 0, "a completion gate outside the model's action set");
    state.trace->push_back(static_cast<std::uint16_t>(index));
}

void emit(Packed& state) {
    const std::uint64_t n = state.n;
    // Most of the expert's gates fall in the tableau's reduction, after the last rotation.
    if (!state.pending) return;
    for (;;) {
        std::uint64_t once = 0, twice = 0;
        for (std::uint64_t q = 0; q < n; ++q) {
            const std::uint64_t touched = state.rows[q] | state.rows[n + q];
            twice |= once & touched;
            once |= touched;
        }
        std::uint64_t candidates = once & ~twice & state.pending;
        std::uint64_t emitted = 0;
        while (candidates) {
            const int column = std::countr_zero(candidates);
            candidates &= candidates - 1;
            if (((*state.blockers)[column] & state.pending) == 0) emitted |= std::uint64_t{1} << column;
        }
        if (!emitted) return;
        for (std::uint64_t r = 0; r < 2 * n; ++r) state.rows[r] &= ~emitted;
        state.pending &= ~emitted;
    }
}

void apply_h(Packed& state, std::uint64_t q) {
    record(state, common::ActionKind::h, q, 0);
    std::swap(state.rows[q], state.rows[state.n + q]);
    state.cost += 1;
}
void apply_s(Packed& state, std::uint64_t q) {
    record(state, common::ActionKind::s, q, 0);
    state.rows[state.n + q] ^= state.rows[q];
    state.cost += 1;
}
void apply_sx(Packed& state, std::uint64_t q) {
    record(state, common::ActionKind::sx, q, 0);
    state.rows[q] ^= state.rows[state.n + q];
    state.cost += 1;
}
void apply_cx(Packed& state, std::uint64_t a, std::uint64_t b) {
    record(state, common::ActionKind::cx, a, b);
    state.rows[b] ^= state.rows[a];
    state.rows[state.n + a] ^= state.rows[state.n + b];
    state.cost += cx_cost;
    emit(state);
}

void apply(Packed& state, const common::Action& action) {
    switch (action.kind) {
        case common::ActionKind::h:
            return apply_h(state, action.first);
        case common::ActionKind::s:
            return apply_s(state, action.first);
        case common::ActionKind::sx:
            return apply_sx(state, action.first);
        case common::ActionKind::cx:
            return apply_cx(state, action.first, action.second);
    }
}

bool tableau_is_identity(const Packed& state) {
    const std::uint64_t side = 2 * state.n;
    const std::uint64_t block = side == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << side) - 1;
    for (std::uint64_t r = 0; r < side; ++r) {
        if ((state.rows[r] & block) != (std::uint64_t{1} << r)) return false;
    }
    return true;
}

/// The coupling tree with, for every set of qubits, the smallest subtree that
/// holds it and, for every root in it, its (node, parent) pairs children first.
struct Tree {
    std::uint64_t n = 0;
    std::vector<std::vector<std::uint64_t>> neighbours;
    std::vector<std::uint64_t> steiner;  // by support mask
    std::vector<std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>> post_order;  // [mask][root]

    Tree(std::uint64_t qubits, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges)
        : n(qubits), neighbours(qubits) {
        if (qubits == 0 || qubits > max_qubits) throw PythonError{PyExc_ValueError, "qubit count out of range"};
        if (edges.size() != qubits - 1) throw PythonError{PyExc_ValueError, "the coupling map is not a tree"};
        for (const auto& [a, b] : edges) {
            if (a >= qubits || b >= qubits || a == b) throw PythonError{PyExc_ValueError, "bad coupling edge"};
            neighbours[a].push_back(b);
            neighbours[b].push_back(a);
        }
        const std::uint64_t masks = std::uint64_t{1} << qubits;
        steiner.assign(masks, 0);
        post_order.assign(masks, std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>(qubits));
        for (std::uint64_t mask = 1; mask < masks; ++mask) {
            // Prune leaves outside the support until none is left.
            std::uint64_t kept = masks - 1;
            for (bool pruned = true; pruned;) {
                pruned = false;
                for (std::uint64_t v = 0; v < qubits; ++v) {
                    if (!(kept >> v & 1) || (mask >> v & 1)) continue;
                    std::uint64_t degree = 0;
                    for (const std::uint64_t w : neighbours[v]) degree += kept >> w & 1;
                    if (degree <= 1) {
                        kept &= ~(std::uint64_t{1} << v);
                        pruned = true;
                    }
                }
            }
            steiner[mask] = kept;
            for (std::uint64_t root = 0; root < qubits; ++root) {
                if (!(kept >> root & 1)) continue;
                std::vector<std::pair<std::uint64_t, std::uint64_t>>& order = post_order[mask][root];
                std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{root, qubits}};
                std::vector<std::pair<std::uint64_t, std::uint64_t>> preorder;
                while (!stack.empty()) {
                    const auto [node, parent] = stack.back();
                    stack.pop_back();
                    if (parent != qubits) preorder.emplace_back(node, parent);
                    for (const std::uint64_t w : neighbours[node]) {
                        if (w != parent && (kept >> w & 1)) stack.emplace_back(w, node);
                    }
                }
                // Reversed preorder puts every node after its descendants.
                order.assign(preorder.rbegin(), preorder.rend());
            }
        }
    }
};

std::uint64_t column_support(const Packed& state, int column, std::uint64_t& x_bits, std::uint64_t& z_bits) {
    x_bits = z_bits = 0;
    for (std::uint64_t q = 0; q < state.n; ++q) {
        x_bits |= (state.rows[q] >> column & 1) << q;
        z_bits |= (state.rows[state.n + q] >> column & 1) << q;
    }
    return x_bits | z_bits;
}

/// CNOTs the fold of a rotation with this support costs: one per support qubit
/// beyond the root and two per qubit the subtree passes through.
std::int64_t fold_cnots(const Tree& tree, std::uint64_t support) {
    const int weight = std::popcount(support);
    const int nodes = std::popcount(tree.steiner[support]);
    return (weight - 1) + 2 * (nodes - weight);
}

/// Makes the rotation in `column` act as Z on `root` alone, CNOTs along the
/// subtree of its support (children first); the emission after the last CNOT
/// places it. A rotation already on one qubit still needs a CNOT to be placed.
void fold_rotation(Packed& state, const Tree& tree, int column, std::uint64_t root, RandomGenerator& random) {
    const std::uint64_t bit = std::uint64_t{1} << column;
    std::uint64_t x_bits = 0, z_bits = 0;
    const std::uint64_t support = column_support(state, column, x_bits, z_bits);
    for (std::uint64_t q = 0; q < state.n; ++q) {
        if (!(support >> q & 1)) continue;
        if (x_bits >> q & 1) {
            if (z_bits >> q & 1) {
                apply_sx(state, q);  // Y -> Z
            } else {
                apply_h(state, q);
            }
        }
    }
    if (std::popcount(support) == 1) {
        const std::vector<std::uint64_t>& near = tree.neighbours[root];
        apply_cx(state, root, near[random.below(near.size())]);
        return;
    }
    const std::uint64_t n = state.n;
    for (const auto& [v, parent] : tree.post_order[support][root]) {
        if (!(state.pending & bit)) return;
        if (!(state.rows[n + v] >> column & 1)) continue;
        if (!(state.rows[n + parent] >> column & 1)) apply_cx(state, parent, v);
        apply_cx(state, v, parent);
    }
}

/// Disentangles `leaf` (columns leaf and n + leaf become X and Z on it) with
/// gates on the edges of the remaining tree; `alive` holds its qubits.
void disentangle(Packed& state, const Tree& tree, std::uint64_t leaf, std::uint64_t alive) {
    const std::uint64_t n = state.n;
    const auto& order = tree.post_order[alive][leaf];
    const int p = static_cast<int>(leaf), q = static_cast<int>(n + leaf);
    auto x = [&](int column, std::uint64_t v) { return (state.rows[v] >> column & 1) != 0; };
    auto z = [&](int column, std::uint64_t v) { return (state.rows[n + v] >> column & 1) != 0; };
    // P all-X on its support, then folded onto the leaf.
    const auto make_x = [&](std::uint64_t v) {
        if (z(p, v) && !x(p, v)) {
            apply_h(state, v);
        } else if (z(p, v) && x(p, v)) {
            apply_s(state, v);
        }
    };
    make_x(leaf);
    for (const auto& [v, parent] : order) make_x(v);
    for (const auto& [v, parent] : order) {
        if (x(p, v)) {
            if (!x(p, parent)) apply_cx(state, v, parent);
            apply_cx(state, parent, v);
        }
    }
    // Q anticommutes with X on the leaf: Z or Y there; Y -> Z keeps X.
    if (x(q, leaf)) apply_sx(state, leaf);
    for (const auto& [v, parent] : order) {
        if (x(q, v) && z(q, v)) {
            apply_sx(state, v);
        } else if (x(q, v)) {
            apply_h(state, v);
        }
    }
    for (const auto& [v, parent] : order) {
        if (z(q, v)) {
            if (parent != leaf && !z(q, parent)) apply_cx(state, parent, v);
            apply_cx(state, v, parent);
        }
    }
}

/// Leaf by leaf, the cheapest leaf first (ties at random when `shuffle`).
void reduce_tableau(Packed& state, const Tree& tree, RandomGenerator& random, bool shuffle) {
    std::uint64_t alive = (std::uint64_t{1} << state.n) - 1;
    while (alive) {
        Packed best{};
        std::uint64_t best_leaf = state.n;
        std::uint64_t ties = 0;
        for (std::uint64_t leaf = 0; leaf < state.n; ++leaf) {
            if (!(alive >> leaf & 1)) continue;
            std::uint64_t degree = 0;
            for (const std::uint64_t w : tree.neighbours[leaf]) degree += alive >> w & 1;
            if (degree > 1) continue;
            Packed trial = state;
            trial.trace = nullptr;
            disentangle(trial, tree, leaf, alive);
            if (best_leaf == state.n || trial.cost < best.cost) {
                best = trial;
                best_leaf = leaf;
                ties = 1;
            } else if (shuffle && trial.cost == best.cost && random.below(++ties) == 0) {
                best = trial;
                best_leaf = leaf;
            }
        }
        if (state.trace == nullptr) {
            state = best;
        } else {
            // Replayed on the state itself, so that a recording sees the leaf's gates only.
            disentangle(state, tree, best_leaf, alive);
            expect(state.cost == best.cost, "leaf elimination is not deterministic");
        }
        alive &= ~(std::uint64_t{1} << best_leaf);
    }
}

/// One classical completion: the cheapest front rotation (ties broken at random
/// in randomised variants) folded onto a random root of its support, until none
/// is pending; then the tableau leaf by leaf. Returns the completion's cost.
std::int64_t complete(Packed state, const Tree& tree, RandomGenerator& random, bool randomised) {
    const std::int64_t start = state.cost;
    while (state.pending) {
        int chosen = -1;
        std::int64_t chosen_cost = 0;
        std::uint64_t ties = 0;
        std::uint64_t scan = state.pending;
        while (scan) {
            const int column = std::countr_zero(scan);
            scan &= scan - 1;
            if ((*state.blockers)[column] & state.pending) continue;
            std::uint64_t x_bits = 0, z_bits = 0;
            const std::uint64_t support = column_support(state, column, x_bits, z_bits);
            const std::int64_t cost = fold_cnots(tree, support);
            if (chosen < 0 || cost < chosen_cost) {
                chosen = column;
                chosen_cost = cost;
                ties = 1;
            } else if (randomised && cost == chosen_cost && random.below(++ties) == 0) {
                chosen = column;
            }
        }
        expect(chosen >= 0, "no pending rotation in the front");
        std::uint64_t x_bits = 0, z_bits = 0;
        const std::uint64_t support = column_support(state, chosen, x_bits, z_bits);
        expect(support != 0, "a pending rotation acts on no qubit");
        std::uint64_t root = static_cast<std::uint64_t>(std::countr_zero(support));
        if (randomised) {
            const std::uint64_t pick = random.below(static_cast<std::uint64_t>(std::popcount(support)));
            std::uint64_t rest = support;
            for (std::uint64_t i = 0; i < pick; ++i) rest &= rest - 1;
            root = static_cast<std::uint64_t>(std::countr_zero(rest));
        }
        fold_rotation(state, tree, chosen, root, random);
    }
    reduce_tableau(state, tree, random, randomised);
    expect(tableau_is_identity(state), "the completion did not reach the identity");
    return state.cost - start;
}

// --- the batch of networks ------------------------------------------------------

using ActionTable = std::array<std::int16_t, 4 * max_qubits * max_qubits>;

struct Slot {
    pauli::PauliNetwork network;
    clifford::NamedGateList gates;
    std::uint64_t permutation_index = 0;
    std::uint64_t steps = 0;
    std::array<std::uint64_t, 64> blockers{};
    /// The expert's plan from this state (action indices) and its cost; -1: none.
    /// Kept across steps so that the expert's scores fall with every step it
    /// takes: a plan found earlier still counts when fresh completions miss it,
    /// which is what keeps the expert from wandering in circles.
    std::vector<std::uint16_t> plan;
    std::int64_t plan_cost = -1;
    /// Per action, the best plan after it and its cost, from the last expert call.
    std::vector<std::vector<std::uint16_t>> candidates;
    std::vector<std::int64_t> candidate_costs;
    bool candidates_valid = false;
    /// The rotation columns the last expert call planned for: a windowed expert's
    /// plan is void once a rotation it never saw enters its window.
    std::uint64_t planned_rotations = 0;
};

struct Batch {
    common::PauliModel model;
    Tree tree;
    std::vector<Slot> slots;
    pauli::PolicyScratch scratch;
    ActionTable action_table{};
};

std::int64_t action_cost(const common::Action& action) {
    return action.kind == common::ActionKind::cx ? cx_cost : 1;
}

constexpr const char* batch_capsule = "_pauli_probe.Batch";

Batch& batch_of(PyObject* capsule) {
    void* pointer = PyCapsule_GetPointer(capsule, batch_capsule);
    if (pointer == nullptr) {
        PyErr_Clear();
        throw PythonError{PyExc_TypeError, "expected a batch"};
    }
    return *static_cast<Batch*>(pointer);
}

void destroy_batch(PyObject* capsule) {
    delete static_cast<Batch*>(PyCapsule_GetPointer(capsule, batch_capsule));
}

/// new_batch(act_gates, valid_perms, act_perms, qubits, horizon, edges, size) -> batch
PyObject* new_batch(PyObject*, PyObject* args) {
    PyObject *act_gates, *valid_perms, *act_perms, *edges;
    unsigned long long qubits = 0, horizon = 0, size = 0;
    if (!PyArg_ParseTuple(args, "OOOKKOK", &act_gates, &valid_perms, &act_perms, &qubits, &horizon, &edges, &size)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const IndexLists pairs = index_lists(edges);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> tree_edges;
        for (const auto& pair : pairs) {
            if (pair.size() != 2) throw PythonError{PyExc_ValueError, "edges are pairs"};
            tree_edges.emplace_back(pair[0], pair[1]);
        }
        auto batch = std::make_unique<Batch>(Batch{
            model_from(Py_None, act_gates, valid_perms, act_perms, qubits, 0, horizon), Tree(qubits, tree_edges),
            std::vector<Slot>(size), {}});
        for (Slot& slot : batch->slots) slot.network = pauli::new_network({}, {});
        batch->action_table.fill(-1);
        for (std::size_t a = 0; a < batch->model.actions.size(); ++a) {
            const common::Action& action = batch->model.actions[a];
            if (action.first >= max_qubits || action.second >= max_qubits) continue;
            batch->action_table[(static_cast<std::size_t>(action.kind) * max_qubits + action.first) * max_qubits +
                                (action.kind == common::ActionKind::cx ? action.second : 0)] =
                static_cast<std::int16_t>(a);
        }
        PyObject* capsule = PyCapsule_New(batch.get(), batch_capsule, destroy_batch);
        if (capsule != nullptr) batch.release();
        return capsule;
    });
}

/// reset(batch, row, tableau, labels): a fresh attempt in `row`.
PyObject* reset(PyObject*, PyObject* args) {
    PyObject *capsule, *labels;
    unsigned long long row = 0;
    Buffer tableau;
    if (!PyArg_ParseTuple(args, "OKy*O", &capsule, &row, &tableau.view, &labels)) return nullptr;
    return guarded([&]() -> PyObject* {
        Batch& batch = batch_of(capsule);
        if (row >= batch.slots.size()) throw PythonError{PyExc_IndexError, "row out of range"};
        Slot& slot = batch.slots[row];
        slot.network = pauli::new_network(bytes_list(tableau.bytes()), text_list(labels));
        if (slot.network.num_qubits != batch.tree.n) throw PythonError{PyExc_ValueError, "wrong qubit count"};
        if (2 * slot.network.num_qubits + slot.network.paulis.size() > 64) {
            throw PythonError{PyExc_ValueError, "too many rotations for the expert's packed state"};
        }
        slot.gates.clear();
        slot.steps = 0;
        slot.plan.clear();
        slot.plan_cost = -1;
        slot.candidates_valid = false;
        slot.planned_rotations = 0;
        const std::uint64_t side = 2 * slot.network.num_qubits;
        slot.blockers.fill(0);
        const auto& paulis = slot.network.paulis;
        for (std::size_t i = 0; i < paulis.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (pauli::anticommutes(paulis[i], paulis[j])) slot.blockers[side + i] |= std::uint64_t{1} << (side + j);
            }
        }
        Py_RETURN_NONE;
    });
}

/// observe(batch, ks) -> bytes [rows, 2n(2n + horizon)]: each row's observation
/// under valid permutation ks[row]; the draw is kept for the next step.
PyObject* observe(PyObject*, PyObject* args) {
    PyObject* capsule;
    Buffer ks;
    if (!PyArg_ParseTuple(args, "Oy*", &capsule, &ks.view)) return nullptr;
    return guarded([&]() -> PyObject* {
        Batch& batch = batch_of(capsule);
        const std::vector<std::int64_t> draws = int64s_of(ks.bytes());
        if (draws.size() != batch.slots.size()) throw PythonError{PyExc_ValueError, "one draw per row"};
        const std::uint64_t n = batch.tree.n;
        const std::uint64_t length = 2 * n * (2 * n + batch.model.horizon);
        PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length * draws.size()));
        if (out == nullptr) return nullptr;
        char* data = PyBytes_AS_STRING(out);
        for (std::size_t row = 0; row < draws.size(); ++row) {
            Slot& slot = batch.slots[row];
            const std::uint64_t k = static_cast<std::uint64_t>(draws[row]);
            slot.permutation_index = k;
            if (slot.network.num_qubits != n) {
                std::memset(data + row * length, 0, length);
                continue;
            }
            pauli::observe(slot.network, batch.model, at(batch.model.valid_perms, k), batch.scratch);
            std::memcpy(data + row * length, batch.scratch.observation.data(), length);
        }
        return out;
    });
}

/// step(batch, outputs): applies each row's policy output under its last draw,
/// as the engine's attempt does; a negative output leaves the row alone.
PyObject* step(PyObject*, PyObject* args) {
    PyObject* capsule;
    Buffer outputs;
    if (!PyArg_ParseTuple(args, "Oy*", &capsule, &outputs.view)) return nullptr;
    return guarded([&]() -> PyObject* {
        Batch& batch = batch_of(capsule);
        const std::vector<std::int64_t> chosen = int64s_of(outputs.bytes());
        if (chosen.size() != batch.slots.size()) throw PythonError{PyExc_ValueError, "one output per row"};
        for (std::size_t row = 0; row < chosen.size(); ++row) {
            if (chosen[row] < 0) continue;
            Slot& slot = batch.slots[row];
            ++slot.steps;
            const std::uint64_t output = static_cast<std::uint64_t>(chosen[row]);
            if (output >= batch.model.actions.size()) continue;
            const std::uint64_t index = at(at(batch.model.act_perms, slot.permutation_index), output);
            const common::Action& action = at(batch.model.actions, index);
            if (slot.candidates_valid) {
                slot.plan = slot.candidates[index];
                slot.plan_cost = slot.candidate_costs[index];
            } else if (!slot.plan.empty() && slot.plan.front() == index) {
                slot.plan.erase(slot.plan.begin());
                slot.plan_cost -= action_cost(action);
            } else {
                slot.plan.clear();
                slot.plan_cost = -1;
            }
            slot.candidates_valid = false;
            const std::vector<pauli::RotationEmission> emissions = pauli::apply_action(slot.network, action);
            slot.gates.push_back(clifford::to_named_gate(action));
            for (const pauli::RotationEmission& emission : emissions) {
                const char* name = emission.axis == pauli::Axis::x ? "rx" : emission.axis == pauli::Axis::y ? "ry" : "rz";
                slot.gates.push_back(clifford::NamedGate{name, {emission.qubit, 0},
                                                         {emission.rotation,
                                                          slot.network.paulis[emission.rotation].rotation_sign()}});
            }
        }
        Py_RETURN_NONE;
    });
}

/// status(batch) -> bytes of int64 [rows, 6]: solved, steps, then the circuit
/// metrics `run` ranks by (cx depth, cx count, depth, gate count).
PyObject* status(PyObject*, PyObject* args) {
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O", &capsule)) return nullptr;
    return guarded([&]() -> PyObject* {
        Batch& batch = batch_of(capsule);
        std::vector<std::int64_t> table;
        for (const Slot& slot : batch.slots) {
            const clifford::CircuitMetrics metrics = clifford::circuit_metrics(slot.gates, batch.tree.n);
            table.insert(table.end(), {pauli::is_solved(slot.network) ? 1 : 0, static_cast<std::int64_t>(slot.steps),
                                       static_cast<std::int64_t>(metrics.cx_depth),
                                       static_cast<std::int64_t>(metrics.cx_count),
                                       static_cast<std::int64_t>(metrics.depth),
                                       static_cast<std::int64_t>(metrics.gate_count)});
        }
        return bytes_of(table);
    });
}

/// records(batch, row) -> the row's gate records so far, as the engine returns them.
PyObject* records(PyObject*, PyObject* args) {
    PyObject* capsule;
    unsigned long long row = 0;
    if (!PyArg_ParseTuple(args, "OK", &capsule, &row)) return nullptr;
    return guarded([&]() -> PyObject* {
        Batch& batch = batch_of(capsule);
        if (row >= batch.slots.size()) throw PythonError{PyExc_IndexError, "row out of range"};
        return records_of(batch.slots[row].gates);
    });
}

Packed packed_of(const Slot& slot) {
    const pauli::PauliNetwork& network = slot.network;
    Packed state;
    state.n = network.num_qubits;
    const std::uint64_t width = network.width();
    for (std::uint64_t r = 0; r < 2 * state.n; ++r) {
        std::uint64_t word = 0;
        for (std::uint64_t c = 0; c < width; ++c) word |= static_cast<std::uint64_t>(network.matrix[r * width + c] & 1) << c;
        state.rows[r] = word;
    }
    for (pauli::NodeIndex k = 0; k < network.dag.node_count(); ++k) {
        state.pending |= std::uint64_t{1} << (2 * state.n + network.dag.weight(k));
    }
    state.blockers = &slot.blockers;
    return state;
}

/// The gates of the completion `complete(state, tree, stream seed, randomised)`
/// whose cost was `cost`: only the few completions that improve on the best so
/// far are recorded, by running them again.
std::vector<std::uint16_t> completion_gates(Packed state, const Tree& tree, std::uint64_t seed, bool randomised,
                                            std::int64_t cost) {
    std::vector<std::uint16_t> gates;
    state.trace = &gates;
    RandomGenerator variant(seed);
    expect(complete(state, tree, variant, randomised) == cost, "a completion is not reproducible");
    return gates;
}

/// The deterministic completion's cost per state, for one row's expert call: its lookahead
/// reaches many states twice (single-qubit gates on different qubits commute, and a gate after
/// itself comes back to the start), and the first completion of an action's state is the same
/// deterministic one. The key is the tableau and the pending rotations; the blockers are the row's.
class SettledCompletions {
public:
    SettledCompletions(const Tree& tree, std::uint64_t seed) : tree_(tree), seed_(seed) {}

    std::int64_t cost(const Packed& state) {
        Key key{};
        std::copy_n(state.rows.begin(), 2 * state.n, key.begin());
        key.back() = state.pending;
        const auto [entry, inserted] = costs_.try_emplace(key, 0);
        if (inserted) {
            Packed unrecorded = state;
            unrecorded.trace = nullptr;
            RandomGenerator variant(seed_);
            entry->second = complete(unrecorded, tree_, variant, false);
        }
        return entry->second;
    }

private:
    using Key = std::array<std::uint64_t, 2 * max_qubits + 1>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            std::uint64_t hash = 0x9e3779b97f4a7c15ULL;
            for (const std::uint64_t word : key) hash = (hash ^ word) * 0x100000001b3ULL + (hash >> 29);
            return static_cast<std::size_t>(hash);
        }
    };
    const Tree& tree_;
    std::uint64_t seed_;
    std::unordered_map<Key, std::int64_t, KeyHash> costs_;
};

/// expert(batch, completions, seed, lookahead=False, window=0) -> bytes of int64 [rows,
/// actions]: per action its cost (100 per CNOT, 1 per other gate) plus the
/// cheapest of `completions` classical completions from the state it leads to
/// (the first completion deterministic, completion c > 0 randomised from the
/// stream of seed + c). With `lookahead`, also every single-qubit gate then the
/// deterministic completion: a completion takes each qubit's frame as it finds
/// it, and one h or s before it often saves it CNOTs, so without this a state
/// and its neighbour by one single-qubit gate could score CNOTs apart. Solved
/// rows give zeros. With a `window` w > 0 the expert plans as if only the first w
/// pending rotations in input order existed (those the policy observes at a
/// horizon of w), so that its labels are a function of what the policy sees.
PyObject* expert(PyObject*, PyObject* args) {
    PyObject* capsule;
    unsigned long long completions = 0, seed = 0, window = 0;
    int lookahead = 0;
    if (!PyArg_ParseTuple(args, "OKK|pK", &capsule, &completions, &seed, &lookahead, &window)) return nullptr;
    return guarded([&]() -> PyObject* {
        Batch& batch = batch_of(capsule);
        if (completions == 0) throw PythonError{PyExc_ValueError, "at least one completion"};
        const std::size_t actions = batch.model.actions.size();
        std::vector<std::int64_t> scores(batch.slots.size() * actions, 0);
        for (std::size_t row = 0; row < batch.slots.size(); ++row) {
            Slot& slot = batch.slots[row];
            slot.candidates_valid = false;
            if (slot.network.num_qubits != batch.tree.n || pauli::is_solved(slot.network)) continue;
            Packed start = packed_of(slot);
            start.actions = &batch.action_table;
            if (window > 0) {
                // The earliest pending rotations: every blocker of one of them is earlier, so kept too.
                std::uint64_t kept = 0, rest = start.pending;
                for (unsigned long long i = 0; i < window && rest; ++i) {
                    kept |= rest & (~rest + 1);
                    rest &= rest - 1;
                }
                start.pending = kept;
                if (kept & ~slot.planned_rotations) {
                    slot.plan.clear();
                    slot.plan_cost = -1;
                }
            }
            slot.planned_rotations = start.pending;
            SettledCompletions settled(batch.tree, seed);
            slot.candidates.assign(actions, {});
            slot.candidate_costs.assign(actions, 0);
            for (std::size_t a = 0; a < actions; ++a) {
                Packed next = start;
                apply(next, batch.model.actions[a]);
                std::int64_t best = 0;
                if (next.pending != 0 || !tableau_is_identity(next)) {
                    best = std::numeric_limits<std::int64_t>::max();
                    for (unsigned long long c = 0; c < completions; ++c) {
                        // Each variant draws from its own fixed stream, so a state's label is the
                        // same whenever it is visited; the kept plan, not fresh draws, is what
                        // stops the expert from circling.
                        RandomGenerator variant(seed + c);
                        const std::int64_t cost =
                            c == 0 ? settled.cost(next) : complete(next, batch.tree, variant, true);
                        if (cost < best) {
                            best = cost;
                            slot.candidates[a] = completion_gates(next, batch.tree, seed + c, c > 0, cost);
                        }
                    }
                }
                if (lookahead && best > 0) {
                    for (std::size_t b = 0; b < actions; ++b) {
                        const common::Action& gate = batch.model.actions[b];
                        if (gate.kind == common::ActionKind::cx) continue;
                        Packed after = next;
                        after.cost = 0;
                        apply(after, gate);
                        const std::int64_t completion = settled.cost(after);
                        if (after.cost + completion < best) {
                            best = after.cost + completion;
                            slot.candidates[a] = completion_gates(after, batch.tree, seed, false, completion);
                            slot.candidates[a].insert(slot.candidates[a].begin(),
                                                      static_cast<std::uint16_t>(b));
                        }
                    }
                }
                slot.candidate_costs[a] = best;
                scores[row * actions + a] = next.cost + best;
            }
            // The plan carried from earlier steps bounds the score of its next action.
            if (slot.plan_cost >= 0 && !slot.plan.empty()) {
                const std::uint16_t b = slot.plan.front();
                if (slot.plan_cost < scores[row * actions + b]) {
                    scores[row * actions + b] = slot.plan_cost;
                    slot.candidates[b].assign(slot.plan.begin() + 1, slot.plan.end());
                    slot.candidate_costs[b] = slot.plan_cost - action_cost(batch.model.actions[b]);
                }
            }
            slot.candidates_valid = true;
        }
        return bytes_of(scores);
    });
}

PyMethodDef methods[] = {
    {"attempt", attempt, METH_VARARGS,
     "attempt(weights, act_gates, valid_perms, act_perms, qubits, step_limit, horizon, tableau, labels, seed)"
     " -> (records or None, [(k, ones, output)])"},
    {"scripted_attempt", scripted_attempt, METH_VARARGS,
     "scripted_attempt(act_gates, valid_perms, act_perms, qubits, step_limit, horizon, tableau, labels, seed, outputs)"
     " -> (records or None, [(k, ones, output)])"},
    {"run", run, METH_VARARGS,
     "run(weights, act_gates, valid_perms, act_perms, qubits, step_limit, horizon, num_runs, tableau, labels, seed)"
     " -> records or None"},
    {"draws", draws, METH_VARARGS, "draws(seed, perm_count, steps) -> [k]"},
    {"new_batch", new_batch, METH_VARARGS, "new_batch(act_gates, valid_perms, act_perms, qubits, horizon, edges, size)"},
    {"reset", reset, METH_VARARGS, "reset(batch, row, tableau, labels)"},
    {"observe", observe, METH_VARARGS, "observe(batch, ks) -> uint8 bytes [rows, observation]"},
    {"step", step, METH_VARARGS, "step(batch, outputs): negative outputs leave their row alone"},
    {"status", status, METH_VARARGS, "status(batch) -> int64 bytes [rows, 6]"},
    {"records", records, METH_VARARGS, "records(batch, row) -> gate records"},
    {"expert", expert, METH_VARARGS,
     "expert(batch, completions, seed, lookahead=False, window=0) -> int64 bytes [rows, actions]"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = module_definition(
    "_pauli_probe", "The Pauli-network engine's state, attempt and an expert, for the training package.", methods);

}  // namespace

PyMODINIT_FUNC PyInit__pauli_probe() { return PyModule_Create(&definition); }
