/// _permutation_probe: the permutation engine's own attempt and generator,
/// reachable from Python for the training package's parity tests. Built from
/// the same sources as the module (never part of it), on a weight file given
/// as bytes and a model described by plain int64 tables, so the trainer's
/// environment is checked step by step against the engine.

#include "probe_binding.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "common/argsort.hpp"
#include "common/model_config.hpp"
#include "models/dense_network.hpp"
#include "permutation/attempt.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::probe;

// The model as the constructor builds it: the network with its first layer
// adjusted for 0/1 inputs, and the inverse of every valid permutation.
common::PermutationModel model_from(std::span<const std::byte> blob, const std::vector<std::uint64_t>& edges,
                                    const std::vector<std::uint64_t>& perms, std::uint64_t qubits,
                                    std::uint64_t step_limit) {
    common::PermutationModel model;
    model.network = value_or_raise(
        models::load_dense_network(tensors_of(blob), models::Activation::tanh, models::OnesOrder::columns_then_bias));
    models::adjust_first_layer(model.network.layers[0]);
    if (edges.size() % 2 != 0 || qubits == 0 || perms.size() % qubits != 0) {
        throw PythonError{PyExc_ValueError, "tables do not fit the qubit count"};
    }
    for (std::size_t i = 0; i < edges.size(); i += 2) model.coupling_map.emplace_back(edges[i], edges[i + 1]);
    for (std::size_t i = 0; i < perms.size(); i += qubits) {
        model.valid_perms.emplace_back(perms.begin() + static_cast<std::ptrdiff_t>(i),
                                       perms.begin() + static_cast<std::ptrdiff_t>(i + qubits));
        std::vector<std::uint64_t> inverse;
        common::stable_argsort(model.valid_perms.back(), inverse);
        model.inverse_valid_perms.push_back(std::move(inverse));
    }
    model.qubits = qubits;
    model.step_limit = step_limit;
    return model;
}

/// attempt(weights, edges, perms, qubits, step_limit, data, seed) -> (swaps or None, [(ones, action)]):
/// one greedy attempt of the engine with a seeded generator, and what the policy saw and chose at every step.
PyObject* attempt(PyObject*, PyObject* args) {
    Buffer weights, edges, perms, data;
    unsigned long long qubits = 0, step_limit = 0, seed = 0;
    if (!PyArg_ParseTuple(args, "y*y*y*KKy*K", &weights.view, &edges.view, &perms.view, &qubits, &step_limit,
                          &data.view, &seed)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const common::PermutationModel model =
            model_from(weights.bytes(), words_of(edges.bytes()), words_of(perms.bytes()), qubits, step_limit);
        models::DenseScratch dense;
        const permutation::Policy greedy = permutation::greedy_policy(model.network, dense);
        std::vector<std::pair<std::vector<std::uint64_t>, std::uint64_t>> trace;
        const permutation::Policy recorded = [&](std::span<const std::uint64_t> ones) {
            const std::size_t action = greedy(ones);
            trace.emplace_back(std::vector<std::uint64_t>(ones.begin(), ones.end()), action);
            return action;
        };
        RandomGenerator random(seed);
        permutation::AttemptScratch scratch;
        const Result<QubitPairList> swaps =
            permutation::attempt(model, words_of(data.bytes()), random, recorded, scratch);
        Reference steps(list_of(trace, [](const auto& step) {
            return Py_BuildValue("(NK)", index_list(step.first), static_cast<unsigned long long>(step.second));
        }));
        if (!steps) return nullptr;
        if (!swaps) return Py_BuildValue("(ON)", Py_None, steps.release());
        return Py_BuildValue("(NN)", pair_list(swaps.value()), steps.release());
    });
}

/// draws(seed, perm_count, steps) -> [(k, coin)]: the generator's draws in the order an attempt makes them.
PyObject* draws(PyObject*, PyObject* args) {
    unsigned long long seed = 0, perm_count = 0, steps = 0;
    if (!PyArg_ParseTuple(args, "KKK", &seed, &perm_count, &steps)) return nullptr;
    return guarded([&]() -> PyObject* {
        RandomGenerator random(seed);
        Reference list(PyList_New(0));
        if (!list) return nullptr;
        for (unsigned long long step = 0; step < steps; ++step) {
            const unsigned long long k = random.below(perm_count);
            const bool coin = random.coin();
            if (!append_new(list.get(), Py_BuildValue("(KO)", k, coin ? Py_True : Py_False))) return nullptr;
        }
        return list.release();
    });
}

PyMethodDef methods[] = {
    {"attempt", attempt, METH_VARARGS,
     "attempt(weights, edges, perms, qubits, step_limit, data, seed) -> (swaps or None, [(ones, action)])"},
    {"draws", draws, METH_VARARGS, "draws(seed, perm_count, steps) -> [(k, coin)]"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = module_definition(
    "_permutation_probe", "The permutation engine's attempt and generator, for the training package.", methods);

}  // namespace

PyMODINIT_FUNC PyInit__permutation_probe() { return PyModule_Create(&definition); }
