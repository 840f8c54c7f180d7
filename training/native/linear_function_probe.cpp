/// _linear_function_probe: the linear-function engine's own table, network
/// evaluation, sampled step and `run`, reachable from Python for the training
/// package's parity tests and evaluations. Built from the same sources as the
/// module (never part of it), on weight files given as bytes, so a trainer's
/// candidate is judged by the engine itself before it is embedded.

#include "probe_binding.hpp"

#include <vector>

#include "linear_function/models.hpp"
#include "linear_function/synthesis.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::linear_function;
using namespace korvex::probe;

const BuiltinModelSpec& spec_of(unsigned long long model_id) {
    if (model_id >= builtin_model_count) throw PythonError{PyExc_ValueError, "model identifier out of range"};
    return builtin_model_table()[model_id];
}

// The weight file as the module would load it: layers "0", "2", "4" placed at
// position `model_id` of a model list whose other positions stay empty.
LinearFunctionModels models_from(std::span<const std::byte> blob, unsigned long long model_id) {
    const BuiltinModelSpec& table_row = spec_of(model_id);
    const models::TensorMap tensors = tensors_of(blob);
    LinearFunctionModels loaded;
    loaded.networks.resize(builtin_model_count);
    const char* prefixes[3] = {"0", "2", "4"};
    for (std::size_t i = 0; i < 3; ++i) {
        loaded.networks[model_id].layers[i] = value_or_raise(models::fetch_dense_layer(tensors, prefixes[i]));
    }
    const auto& layers = loaded.networks[model_id].layers;
    if (layers[0].cols != table_row.observation_length() || layers[2].rows != table_row.action_count()) {
        throw PythonError{PyExc_ValueError, "weight file does not fit the model"};
    }
    return loaded;
}

/// model_table() -> [(qubits, [(q1, q2)] * 17)] in identifier order.
PyObject* model_table(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        return list_of(builtin_model_table(), [](const BuiltinModelSpec& table_row) {
            PyObject* pairs = pair_list(table_row.actions);
            return pairs == nullptr ? nullptr
                                    : Py_BuildValue("(KN)", static_cast<unsigned long long>(table_row.qubits), pairs);
        });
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
        return bytes_of(out);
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
        Reference results(PyList_New(0));
        if (!results) return nullptr;
        for (unsigned long long draw = 0; draw < draws; ++draw) {
            std::vector<float> current = start;
            QubitPairList gates;
            rollout_step(loaded.networks[model_id], table_row, current, scratch, random, gates);
            Reference pairs(pair_list(gates));
            Reference next(bytes_of(current));
            if (!pairs || !next) return nullptr;
            if (!append_new(results.get(), Py_BuildValue("(NN)", pairs.release(), next.release()))) return nullptr;
        }
        return results.release();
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
        return pair_list(
            value_or_raise(run(loaded, model_id, num_runs, floats_of(matrix.bytes()), random), PyExc_RuntimeError));
    });
}

/// run_many(weights, model_id, num_runs, matrices, seed[, step_limit]) -> [[(q1, q2)] or None]: the
/// engine's `run` on each n^2-float matrix of `matrices` in turn, one seeded generator for all of
/// them; with a step limit an attempt that reaches it unfinished is dropped, and a matrix whose
/// attempts were all dropped gets None.
PyObject* run_many(PyObject*, PyObject* args) {
    Buffer weights, matrices;
    unsigned long long model_id = 0, num_runs = 0, seed = 0, step_limit = no_step_limit;
    if (!PyArg_ParseTuple(args, "y*KKy*K|K", &weights.view, &model_id, &num_runs, &matrices.view, &seed,
                          &step_limit)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const LinearFunctionModels loaded = models_from(weights.bytes(), model_id);
        const std::size_t width = spec_of(model_id).observation_length();
        const std::vector<float> inputs = floats_of(matrices.bytes());
        if (inputs.size() % width != 0) throw PythonError{PyExc_ValueError, "matrices are not n^2 wide"};
        RandomGenerator random(seed);
        Reference results(PyList_New(0));
        if (!results) return nullptr;
        for (std::size_t begin = 0; begin < inputs.size(); begin += width) {
            const std::vector<float> matrix(inputs.begin() + static_cast<std::ptrdiff_t>(begin),
                                            inputs.begin() + static_cast<std::ptrdiff_t>(begin + width));
            const Result<QubitPairList> best = run(loaded, model_id, num_runs, matrix, random, step_limit);
            if (!best) Py_INCREF(Py_None);
            Reference item(best ? pair_list(best.value()) : Py_None);
            if (!item || !append_new(results.get(), item.release())) return nullptr;
        }
        return results.release();
    });
}

PyMethodDef methods[] = {
    {"model_table", model_table, METH_NOARGS, "model_table() -> [(qubits, [(q1, q2)] * 17)]"},
    {"logits", logits, METH_VARARGS, "logits(weights, model_id, observations) -> float32 bytes"},
    {"sample_steps", sample_steps, METH_VARARGS,
     "sample_steps(weights, model_id, matrix, draws, seed) -> [(gates, next matrix)]"},
    {"run", run_attempts, METH_VARARGS, "run(weights, model_id, num_runs, matrix, seed) -> [(q1, q2)]"},
    {"run_many", run_many, METH_VARARGS,
     "run_many(weights, model_id, num_runs, matrices, seed[, step_limit]) -> [[(q1, q2)] or None], one per matrix"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = module_definition(
    "_linear_function_probe", "The linear-function engine's table, evaluation and sampling, for the training package.",
    methods);

}  // namespace

PyMODINIT_FUNC PyInit__linear_function_probe() { return PyModule_Create(&definition); }
