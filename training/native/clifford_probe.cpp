/// _clifford_probe: the Clifford engine's own attempt, run and network,
/// reachable from Python for the training package's parity tests. Built from
/// the same sources as the module (never part of it), on a weight file given
/// as bytes and a model described by plain int64 tables, so the trainer's
/// environment is checked step by step against the engine. It also carries
/// the trainer's leaf-elimination expert, compiled for speed.

#include "probe_binding.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "clifford/clifford.hpp"
#include "clifford/synthesis.hpp"
#include "common/model_config.hpp"
#include "leaf_elimination.hpp"
#include "models/conv_network.hpp"
#include "models/dense_network.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::probe;

// Cuts a flat table into consecutive rows of `width` values: six values at width 3 become rows of
// values 0 to 2 and 3 to 5. An empty table gives no rows at all.
IndexLists rows_of(const std::vector<std::uint64_t>& flat, std::size_t width) {
    // The zero test has to come first: it short-circuits the remainder, which would otherwise
    // divide by zero.
    if (width == 0 || flat.size() % width != 0) throw PythonError{PyExc_ValueError, "table does not fit its width"};
    IndexLists rows;
    for (std::size_t i = 0; i < flat.size(); i += width) {
        rows.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(i),
                          flat.begin() + static_cast<std::ptrdiff_t>(i + width));
    }
    return rows;
}

// Callers get the network itself: a `Result` holding a failure is dealt with inside
// `value_or_raise`, so model_from and logits need no check of their own.
models::ConvPolicyNetwork network_from(std::span<const std::byte> blob, std::uint64_t qubits) {
    return value_or_raise(models::build_conv_policy(tensors_of(blob), qubits));
}

// The model as the constructor builds it. `actions` holds (kind, q0, q1)
// triples, kind 0 h, 1 s, 2 cx, 3 sx.
common::CliffordModel model_from(std::span<const std::byte> blob, const std::vector<std::uint64_t>& actions,
                                 const std::vector<std::uint64_t>& perms, const std::vector<std::uint64_t>& act_perms,
                                 std::uint64_t qubits, std::uint64_t step_limit) {
    common::CliffordModel model;
    model.network = network_from(blob, qubits);
    if (actions.size() % 3 != 0) throw PythonError{PyExc_ValueError, "actions are not (kind, q0, q1) triples"};
    // The position in this array is the kind number of the triple, so its order is part of the
    // contract with the Python caller.
    constexpr common::ActionKind kinds[] = {common::ActionKind::h, common::ActionKind::s, common::ActionKind::cx,
                                            common::ActionKind::sx};
    for (std::size_t i = 0; i < actions.size(); i += 3) {
        // Checked before the lookup on the next line, since `kinds` has only the entries 0 to 3.
        if (actions[i] > 3) throw PythonError{PyExc_ValueError, "unknown action kind"};
        model.actions.push_back({kinds[actions[i]], actions[i + 1], actions[i + 2]});
    }
    // Each row of `perms` covers the qubits x qubits cells of a tableau, so with 3 qubits the flat
    // table is cut every 9 values.
    model.valid_perms = rows_of(perms, qubits * qubits);
    // The row width is the number of actions, so this must follow the loop that fills
    // `model.actions`. With no actions the width is 0 and rows_of raises.
    model.act_perms = rows_of(act_perms, model.actions.size());
    model.transpose_map = clifford::transpose_map(qubits);
    model.qubits = qubits;
    model.step_limit = step_limit;
    return model;
}

// Each gate becomes (name, (first, second)). The casts matter because `K` reads an unsigned long
// long from a variable argument list, where nothing converts the type.
PyObject* gates_of(const clifford::NamedGateList& gates) {
    return list_of(gates, [](const clifford::NamedGate& gate) {
        return Py_BuildValue("(s(KK))", gate.name.c_str(), static_cast<unsigned long long>(gate.qubits.first),
                             static_cast<unsigned long long>(gate.qubits.second));
    });
}

/// Records what the policy saw and chose at every step.
class RecordingChooser final : public clifford::ActionChooser {
public:
    explicit RecordingChooser(const models::ConvPolicyNetwork& network) : policy_(network) {}
    // The decision is left entirely to the wrapped PolicyChooser and returned unchanged, so
    // recording does not alter the course of the attempt. The observation is copied element by
    // element, which keeps each record independent of the step view once the call is over.
    std::size_t choose(const clifford::StepView& step) override {
        const std::size_t output = policy_.choose(step);
        steps.push_back({std::vector<std::uint64_t>(step.observation.begin(), step.observation.end()),
                         step.permutation, step.inverse_side, output});
        return output;
    }
    struct Step {
        std::vector<std::uint64_t> observation;
        std::size_t permutation;
        bool inverse_side;
        std::size_t output;
    };
    // One entry per call of `choose`, in call order; attempt reads it after the engine has
    // finished.
    std::vector<Step> steps;

private:
    clifford::PolicyChooser policy_;
};

/// attempt(weights, actions, perms, act_perms, qubits, step_limit, codes, seed)
///   -> (gates or None, [(observation, k, inverse_side, output)])
PyObject* attempt(PyObject*, PyObject* args) {
    // Declared outside the lambda, which captures them by reference, so the argument memory stays
    // held until the guarded call has returned.
    Buffer weights, actions, perms, act_perms, codes;
    unsigned long long qubits = 0, step_limit = 0, seed = 0;
    if (!PyArg_ParseTuple(args, "y*y*y*y*KKy*K", &weights.view, &actions.view, &perms.view, &act_perms.view,
                          &qubits, &step_limit, &codes.view, &seed)) {
        // PyArg_ParseTuple has already set the Python exception, so returning null is enough.
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const common::CliffordModel model = model_from(weights.bytes(), words_of(actions.bytes()),
                                                       words_of(perms.bytes()), words_of(act_perms.bytes()), qubits,
                                                       step_limit);
        RecordingChooser chooser(model.network);
        RandomGenerator random(seed);
        // The same seed and inputs start the generator from the same state, which is what lets a
        // test repeat an attempt.
        const Result<clifford::NamedGateList> gates = clifford::attempt(model, words_of(codes.bytes()), random, chooser);
        // The steps are converted before the outcome is looked at because they are returned either
        // way: a failed attempt still yields its record, paired with None.
        Reference steps(list_of(chooser.steps, [](const RecordingChooser::Step& step) {
            // `N` hands over the new list from index_list without another reference, while `O`
            // adds one for the shared True or False object. Swapping the two would leak the list
            // or take a reference that is not owned.
            return Py_BuildValue("(NKOK)", index_list(step.observation),
                                 static_cast<unsigned long long>(step.permutation),
                                 step.inverse_side ? Py_True : Py_False, static_cast<unsigned long long>(step.output));
        }));
        if (!steps) return nullptr;
        if (!gates) return Py_BuildValue("(ON)", Py_None, steps.release());
        return Py_BuildValue("(NN)", gates_of(gates.value()), steps.release());
    });
}

/// run(weights, actions, perms, act_perms, qubits, step_limit, codes, num_runs, seed) -> gates or None
PyObject* run(PyObject*, PyObject* args) {
    Buffer weights, actions, perms, act_perms, codes;
    unsigned long long qubits = 0, step_limit = 0, num_runs = 0, seed = 0;
    if (!PyArg_ParseTuple(args, "y*y*y*y*KKy*KK", &weights.view, &actions.view, &perms.view, &act_perms.view,
                          &qubits, &step_limit, &codes.view, &num_runs, &seed)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const common::CliffordModel model = model_from(weights.bytes(), words_of(actions.bytes()),
                                                       words_of(perms.bytes()), words_of(act_perms.bytes()), qubits,
                                                       step_limit);
        clifford::PolicyChooser policy(model.network);
        RandomGenerator random(seed);
        // Unlike attempt, this goes through `best_attempt` with `num_runs` and a plain
        // PolicyChooser, so no steps are recorded. One generator serves the whole call.
        const Result<clifford::NamedGateList> gates =
            clifford::best_attempt(model, num_runs, words_of(codes.bytes()), random, policy);
        // The failure's message is dropped here; the caller sees only None.
        if (!gates) Py_RETURN_NONE;
        return gates_of(gates.value());
    });
}

/// logits(weights, qubits, observation) -> [float]
PyObject* logits(PyObject*, PyObject* args) {
    Buffer weights, observation;
    unsigned long long qubits = 0;
    if (!PyArg_ParseTuple(args, "y*Ky*", &weights.view, &qubits, &observation.view)) return nullptr;
    return guarded([&]() -> PyObject* {
        const models::ConvPolicyNetwork network = network_from(weights.bytes(), qubits);
        // Evaluates the network directly on one observation, without actions, permutations or a
        // generator. Widening each float to a Python double is exact, so comparisons lose no
        // precision.
        const std::vector<float> values = models::evaluate_conv(network, words_of(observation.bytes()));
        return list_of(values, [](float value) { return PyFloat_FromDouble(value); });
    });
}

// Checks the size and the range of the edge ends: with 4 qubits, the pair (3, 4) is rejected
// because 4 is not below 4. An edge from a qubit to itself passes here and is refused by the
// `expect` in leaf_elimination_count.
training::Tree tree_of(unsigned long long qubits, std::span<const std::byte> edges) {
    // The upper limit matches the fixed arrays and the 16-bit column masks of the reduction.
    if (qubits == 0 || qubits > training::Tree::max_qubits) throw PythonError{PyExc_ValueError, "tree size out of range"};
    const std::vector<std::uint64_t> ends = words_of(edges);
    if (ends.size() % 2 != 0) throw PythonError{PyExc_ValueError, "edges are not (a, b) pairs"};
    training::Tree tree{qubits, {}};
    for (std::size_t i = 0; i < ends.size(); i += 2) {
        if (ends[i] >= qubits || ends[i + 1] >= qubits) throw PythonError{PyExc_ValueError, "edge outside the tree"};
        tree.edges.emplace_back(ends[i], ends[i + 1]);
    }
    return tree;
}

// Gives a view of the buffer's bytes, not a copy, so the Buffer must outlive the span.
std::span<const std::uint8_t> code_bytes(const Buffer& codes) {
    return {reinterpret_cast<const std::uint8_t*>(codes.bytes().data()), codes.bytes().size()};
}

/// leaf_elimination_costs(codes, qubits, edges, cx_cost[, dressed]) -> bytes of int64 costs, one per
/// tableau of qubits x qubits uint8 block codes laid end to end; `edges` holds the tree's (a, b) pairs as
/// int64.
PyObject* leaf_elimination_costs(PyObject*, PyObject* args) {
    Buffer codes, edges;
    unsigned long long qubits = 0;
    long long cx_cost = 0;
    // The `p` format writes an int, not a bool, and an omitted optional argument leaves the
    // initial 0 in place.
    int dressed = 0;
    if (!PyArg_ParseTuple(args, "y*Ky*L|p", &codes.view, &qubits, &edges.view, &cx_cost, &dressed)) return nullptr;
    return guarded([&]() -> PyObject* {
        const training::Tree tree = tree_of(qubits, edges.bytes());
        // Declared outside the inner block so that the costs survive it: the block must end, and
        // the lock be held again, before bytes_of creates a Python object.
        std::vector<std::int64_t> costs;
        {
            ReleasedLock unlocked;
            // The number of tableaux follows from the length: 18 codes on 3 qubits are two
            // tableaux of 9. With `cx_cost` 3, a reduction of 4 CNOTs and 5 single-qubit gates
            // costs 17.
            costs = training::leaf_elimination_costs(code_bytes(codes), tree, cx_cost, dressed != 0);
        }
        return bytes_of(costs);
    });
}

/// leaf_elimination_circuit(codes, qubits, edges[, dressed]) -> [(column_side, kind, first, second)]: one
/// tableau's reduction in the order its gates are applied (kind 0 h, 1 s, 2 cx).
PyObject* leaf_elimination_circuit(PyObject*, PyObject* args) {
    Buffer codes, edges;
    unsigned long long qubits = 0;
    int dressed = 0;
    if (!PyArg_ParseTuple(args, "y*Ky*|p", &codes.view, &qubits, &edges.view, &dressed)) return nullptr;
    return guarded([&]() -> PyObject* {
        const training::Tree tree = tree_of(qubits, edges.bytes());
        std::vector<training::ReductionGate> gates;
        // Only the gate list is wanted, so the returned count is ignored. Passing `&gates` makes
        // the reduction replay each chosen stage and append its gates. `codes` must hold exactly
        // one tableau, 9 bytes for 3 qubits.
        training::leaf_elimination_count(code_bytes(codes), tree, dressed != 0, &gates);
        return list_of(gates, [](const training::ReductionGate& gate) {
            // For h and s, `second` repeats `first`: a row-side h on qubit 2 arrives as (False, 0,
            // 2, 2).
            return Py_BuildValue("(OIII)", gate.column_side ? Py_True : Py_False, static_cast<unsigned>(gate.kind),
                                 static_cast<unsigned>(gate.first), static_cast<unsigned>(gate.second));
        });
    });
}

// The module refers to this table rather than copying it, so it needs static lifetime; the null
// entry marks its end.
PyMethodDef methods[] = {
    {"attempt", attempt, METH_VARARGS,
     "attempt(weights, actions, perms, act_perms, qubits, step_limit, codes, seed)"
     " -> (gates or None, [(observation, k, inverse_side, output)])"},
    {"run", run, METH_VARARGS,
     "run(weights, actions, perms, act_perms, qubits, step_limit, codes, num_runs, seed) -> gates or None"},
    {"logits", logits, METH_VARARGS, "logits(weights, qubits, observation) -> [float]"},
    {"leaf_elimination_costs", leaf_elimination_costs, METH_VARARGS,
     "leaf_elimination_costs(codes, qubits, edges, cx_cost[, dressed]) -> bytes of int64 costs"},
    {"leaf_elimination_circuit", leaf_elimination_circuit, METH_VARARGS,
     "leaf_elimination_circuit(codes, qubits, edges[, dressed]) -> [(column_side, kind, first, second)]"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = module_definition(
    "_clifford_probe", "The Clifford engine's attempt, run and network, and the trainer's expert, for the training package.", methods);

}  // namespace

// The import system looks this function up by name, `PyInit_` followed by the module name, hence
// the double underscore. Renaming the module means changing both this and the name in
// `definition`.
PyMODINIT_FUNC PyInit__clifford_probe() { return PyModule_Create(&definition); }
