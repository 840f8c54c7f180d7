/// _linear_function_probe: the linear-function engine's own table, network
/// evaluation, sampled step and `run`, reachable from Python for the training
/// package's parity tests and evaluations. Built from the same sources as the
/// module (never part of it), on weight files given as bytes, so a trainer's
/// candidate is judged by the engine itself before it is embedded.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "linear_function/models.hpp"
#include "linear_function/synthesis.hpp"
#include "models/safetensors.hpp"
#include "support/fault.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::linear_function;

/// A raised Python error, carried out of the C++ code to the one place that sets it.
struct PythonError {
    PyObject* type;
    std::string message;
};

/// Owns a Py_buffer for the length of a call.
struct Buffer {
    Py_buffer view{};
    ~Buffer() {
        if (view.obj != nullptr) PyBuffer_Release(&view);
    }
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len)};
    }
};

const BuiltinModelSpec& spec_of(unsigned long long model_id) {
    if (model_id >= builtin_model_count) throw PythonError{PyExc_ValueError, "model identifier out of range"};
    return builtin_model_table()[model_id];
}

// The weight file as the module would load it: layers "0", "2", "4" placed at
// position `model_id` of a model list whose other positions stay empty.
LinearFunctionModels models_from(std::span<const std::byte> blob, unsigned long long model_id) {
    Result<models::TensorMap> tensors = models::parse_safetensors(blob);
    if (!tensors) throw PythonError{PyExc_ValueError, tensors.failure().message};
    LinearFunctionModels loaded;
    loaded.networks.resize(builtin_model_count);
    const char* prefixes[3] = {"0", "2", "4"};
    for (std::size_t i = 0; i < 3; ++i) {
        Result<models::DenseLayer> layer = models::fetch_dense_layer(tensors.value(), prefixes[i]);
        if (!layer) throw PythonError{PyExc_ValueError, layer.failure().message};
        loaded.networks[model_id].layers[i] = std::move(layer).value();
    }
    const BuiltinModelSpec& table_row = spec_of(model_id);
    const auto& layers = loaded.networks[model_id].layers;
    if (layers[0].cols != table_row.observation_length() || layers[2].rows != table_row.action_count()) {
        throw PythonError{PyExc_ValueError, "weight file does not fit the model"};
    }
    return loaded;
}

std::vector<float> floats_of(std::span<const std::byte> bytes) {
    if (bytes.size() % sizeof(float) != 0) throw PythonError{PyExc_ValueError, "buffer is not a float32 array"};
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

PyObject* float_bytes(std::span<const float> values) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                     static_cast<Py_ssize_t>(values.size() * sizeof(float)));
}

PyObject* pair_list(const QubitPairList& pairs) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(pairs.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        PyObject* pair = Py_BuildValue("(KK)", static_cast<unsigned long long>(pairs[i].first),
                                       static_cast<unsigned long long>(pairs[i].second));
        if (pair == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
    }
    return list;
}

// Every entry point runs its body here, so C++ failures become Python errors in one place.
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

/// model_table() -> [(qubits, [(q1, q2)] * 17)] in identifier order.
PyObject* model_table(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        PyObject* rows = PyList_New(0);
        if (rows == nullptr) return nullptr;
        for (const BuiltinModelSpec& table_row : builtin_model_table()) {
            QubitPairList actions(table_row.actions.begin(), table_row.actions.end());
            PyObject* pairs = pair_list(actions);
            PyObject* row = pairs == nullptr ? nullptr : Py_BuildValue("(KN)", (unsigned long long)table_row.qubits, pairs);
            if (row == nullptr || PyList_Append(rows, row) != 0) {
                Py_XDECREF(row);
                Py_DECREF(rows);
                return nullptr;
            }
            Py_DECREF(row);
        }
        return rows;
    });
}

/// logits(weights, model_id, observations) -> float32 bytes, A logits per n^2-float observation.
PyObject* logits(PyObject*, PyObject* args) {
    Buffer weights, observations;
    unsigned long long model_id = 0;
    if (!PyArg_ParseTuple(args, "y*Ky*", &weights.view, &model_id, &observations.view)) return nullptr;
    return guarded([&]() -> PyObject* {
        const LinearFunctionModels loaded = models_from(weights.bytes(), model_id);
        const BuiltinModelSpec& table_row = spec_of(model_id);
        const std::vector<float> inputs = floats_of(observations.bytes());
        const std::size_t width = table_row.observation_length();
        if (inputs.size() % width != 0) throw PythonError{PyExc_ValueError, "observations are not n^2 wide"};
        std::vector<float> out;
        models::DenseScratch scratch;
        for (std::size_t begin = 0; begin < inputs.size(); begin += width) {
            const std::span<const float> row(inputs.data() + begin, width);
            const std::span<const float> result = evaluate(loaded.networks[model_id], row, scratch);
            out.insert(out.end(), result.begin(), result.end());
        }
        return float_bytes(out);
    });
}

/// sample_steps(weights, model_id, matrix, draws, seed) -> [(gates, next matrix bytes)]:
/// `draws` independent single steps from the same matrix with one seeded generator.
PyObject* sample_steps(PyObject*, PyObject* args) {
    Buffer weights, matrix;
    unsigned long long model_id = 0, draws = 0, seed = 0;
    if (!PyArg_ParseTuple(args, "y*Ky*KK", &weights.view, &model_id, &matrix.view, &draws, &seed)) return nullptr;
    return guarded([&]() -> PyObject* {
        const LinearFunctionModels loaded = models_from(weights.bytes(), model_id);
        const BuiltinModelSpec& table_row = spec_of(model_id);
        const std::vector<float> start = floats_of(matrix.bytes());
        if (start.size() != table_row.observation_length()) throw PythonError{PyExc_ValueError, "matrix is not n^2 long"};
        RandomGenerator random(seed);
        StepScratch scratch;
        PyObject* results = PyList_New(0);
        if (results == nullptr) return nullptr;
        for (unsigned long long draw = 0; draw < draws; ++draw) {
            std::vector<float> current = start;
            QubitPairList gates;
            rollout_step(loaded.networks[model_id], table_row, current, scratch, random, gates);
            PyObject* pairs = pair_list(gates);
            PyObject* next = float_bytes(current);
            if (pairs == nullptr || next == nullptr) {
                Py_XDECREF(pairs);
                Py_XDECREF(next);
                Py_DECREF(results);
                return nullptr;
            }
            PyObject* item = Py_BuildValue("(NN)", pairs, next);
            if (item == nullptr || PyList_Append(results, item) != 0) {
                Py_XDECREF(item);
                Py_DECREF(results);
                return nullptr;
            }
            Py_DECREF(item);
        }
        return results;
    });
}

/// run(weights, model_id, num_runs, matrix, seed) -> [(q1, q2)]: the engine's `run`.
PyObject* run_attempts(PyObject*, PyObject* args) {
    Buffer weights, matrix;
    unsigned long long model_id = 0, num_runs = 0, seed = 0;
    if (!PyArg_ParseTuple(args, "y*KKy*K", &weights.view, &model_id, &num_runs, &matrix.view, &seed)) return nullptr;
    return guarded([&]() -> PyObject* {
        const LinearFunctionModels loaded = models_from(weights.bytes(), model_id);
        RandomGenerator random(seed);
        Result<QubitPairList> result = run(loaded, model_id, num_runs, floats_of(matrix.bytes()), random);
        if (!result) throw PythonError{PyExc_RuntimeError, result.failure().message};
        return pair_list(result.value());
    });
}

PyMethodDef methods[] = {
    {"model_table", model_table, METH_NOARGS, "model_table() -> [(qubits, [(q1, q2)] * 17)]"},
    {"logits", logits, METH_VARARGS, "logits(weights, model_id, observations) -> float32 bytes"},
    {"sample_steps", sample_steps, METH_VARARGS,
     "sample_steps(weights, model_id, matrix, draws, seed) -> [(gates, next matrix)]"},
    {"run", run_attempts, METH_VARARGS, "run(weights, model_id, num_runs, matrix, seed) -> [(q1, q2)]"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_linear_function_probe",
    "The linear-function engine's table, evaluation and sampling, for the training package.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__linear_function_probe() { return PyModule_Create(&module_definition); }
