/// _permutation_probe: the permutation engine's own attempt and generator,
/// reachable from Python for the training package's parity tests. Built from
/// the same sources as the module (never part of it), on a weight file given
/// as bytes and a model described by plain int64 tables, so the trainer's
/// environment is checked step by step against the engine.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/argsort.hpp"
#include "common/model_config.hpp"
#include "models/dense_network.hpp"
#include "models/safetensors.hpp"
#include "permutation/attempt.hpp"
#include "support/fault.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;

struct PythonError {
    PyObject* type;
    std::string message;
};

struct Buffer {
    Py_buffer view{};
    ~Buffer() {
        if (view.obj != nullptr) PyBuffer_Release(&view);
    }
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len)};
    }
};

std::vector<std::uint64_t> words_of(std::span<const std::byte> bytes) {
    if (bytes.size() % sizeof(std::uint64_t) != 0) throw PythonError{PyExc_ValueError, "buffer is not an int64 array"};
    std::vector<std::uint64_t> values(bytes.size() / sizeof(std::uint64_t));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

// The model as the constructor builds it: the network with its first layer
// adjusted for 0/1 inputs, and the inverse of every valid permutation.
common::PermutationModel model_from(std::span<const std::byte> blob, const std::vector<std::uint64_t>& edges,
                                    const std::vector<std::uint64_t>& perms, std::uint64_t qubits,
                                    std::uint64_t step_limit) {
    Result<models::TensorMap> tensors = models::parse_safetensors(blob);
    if (!tensors) throw PythonError{PyExc_ValueError, tensors.failure().message};
    Result<models::DenseNetwork> network = models::load_dense_network(
        tensors.value(), models::Activation::tanh, models::OnesOrder::columns_then_bias);
    if (!network) throw PythonError{PyExc_ValueError, network.failure().message};
    common::PermutationModel model;
    model.network = std::move(network).value();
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

template <typename Body>
PyObject* guarded(Body body) {
    try {
        return body();
    } catch (const PythonError& error) {
        PyErr_SetString(error.type, error.message.c_str());
    } catch (const InternalFault& fault) {
        PyErr_SetString(PyExc_RuntimeError, (std::string("internal fault: ") + fault.what()).c_str());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyObject* list_of(const std::vector<std::uint64_t>& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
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
        PyObject* steps = PyList_New(0);
        if (steps == nullptr) return nullptr;
        for (const auto& [ones, action] : trace) {
            PyObject* item = Py_BuildValue("(NK)", list_of(ones), static_cast<unsigned long long>(action));
            if (item == nullptr || PyList_Append(steps, item) != 0) {
                Py_XDECREF(item);
                Py_DECREF(steps);
                return nullptr;
            }
            Py_DECREF(item);
        }
        if (!swaps) return Py_BuildValue("(ON)", Py_None, steps);
        PyObject* pairs = PyList_New(0);
        for (const auto& [s, t] : swaps.value()) {
            PyObject* pair = Py_BuildValue("(KK)", static_cast<unsigned long long>(s), static_cast<unsigned long long>(t));
            if (pair == nullptr || PyList_Append(pairs, pair) != 0) {
                Py_XDECREF(pair);
                Py_DECREF(pairs);
                Py_DECREF(steps);
                return nullptr;
            }
            Py_DECREF(pair);
        }
        return Py_BuildValue("(NN)", pairs, steps);
    });
}

/// draws(seed, perm_count, steps) -> [(k, coin)]: the generator's draws in the order an attempt makes them.
PyObject* draws(PyObject*, PyObject* args) {
    unsigned long long seed = 0, perm_count = 0, steps = 0;
    if (!PyArg_ParseTuple(args, "KKK", &seed, &perm_count, &steps)) return nullptr;
    return guarded([&]() -> PyObject* {
        RandomGenerator random(seed);
        PyObject* list = PyList_New(0);
        if (list == nullptr) return nullptr;
        for (unsigned long long step = 0; step < steps; ++step) {
            const unsigned long long k = random.below(perm_count);
            const bool coin = random.coin();
            PyObject* item = Py_BuildValue("(KO)", k, coin ? Py_True : Py_False);
            if (item == nullptr || PyList_Append(list, item) != 0) {
                Py_XDECREF(item);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(item);
        }
        return list;
    });
}

PyMethodDef methods[] = {
    {"attempt", attempt, METH_VARARGS,
     "attempt(weights, edges, perms, qubits, step_limit, data, seed) -> (swaps or None, [(ones, action)])"},
    {"draws", draws, METH_VARARGS, "draws(seed, perm_count, steps) -> [(k, coin)]"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_permutation_probe",
    "The permutation engine's attempt and generator, for the training package.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__permutation_probe() { return PyModule_Create(&module_definition); }
