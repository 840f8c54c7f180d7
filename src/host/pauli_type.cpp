/*
 * Makes the Pauli engine callable from Python as a final class built from model descriptions and a
 * models path. Construction converts five arguments, builds the models and moves them into the new
 * instance; synthesize and run then only read them under a shared borrow. Model ids are strings
 * here, and engine results pass through deliver, which returns a Python object or sets
 * RuntimeError.
 */
#include <iostream>

#include "common/model_config.hpp"
#include "host/classes.hpp"
#include "host/instance.hpp"
#include "pauli/synthesis.hpp"
#include "support/random.hpp"

namespace korvex::host {
namespace {

using State = common::PauliModels;

PyTypeObject* pauli_type = nullptr;

// valid_perms and act_perms convert to the same C++ type, so swapping them here or in the lambda
// would still compile; keep both orders equal.
constexpr const char* constructor_names[] = {"model_info", "act_gates", "valid_perms", "act_perms", "models_path"};
constexpr const char* synthesize_names[] = {"model_id", "clifford_tableau", "rotations"};
// The tableau keyword is clifford_tableau in synthesize but tableau here. Both are part of the
// Python interface and must agree with the text signatures in the method table.
constexpr const char* run_names[] = {"model_id", "num_runs", "tableau", "rotations"};

const Signature constructor_signature{"PauliSynthesis.__new__()", constructor_names};
const Signature synthesize_signature{"PauliSynthesis.synthesize()", synthesize_names};
const Signature run_signature{"PauliSynthesis.run()", run_names};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_constructor<State, ModelInfoList, GateSpecsByModel, IndexListsByModel, IndexListsByModel,
                            std::string>(
        type, constructor_signature, args, kwargs,
        [](const ModelInfoList& model_info, const GateSpecsByModel& act_gates, const IndexListsByModel& valid_perms,
           const IndexListsByModel& act_perms, const std::string& models_path) {
            // The result is kept in a local so that the flush can run between the build and the
            // return.
            State models =
                common::build_pauli_models(model_info, act_gates, valid_perms, act_perms, models_path, std::cout);
            // The C++ stream has its own buffer, separate from Python's sys.stdout; flushing makes
            // the builder's output appear before control returns to the interpreter.
            std::cout.flush();
            return models;
        });
}

PyObject* synthesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, std::string, std::vector<std::uint8_t>, std::vector<std::string>>(
        pauli_type, synthesize_signature, self, args, nargs, kwnames,
        [](const State& models, const std::string& model_id, std::vector<std::uint8_t>& tableau,
           std::vector<std::string>& rotations) {
            return deliver(
                pauli::synthesize(models, model_id, std::move(tableau), std::move(rotations), thread_generator()));
        });
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, std::string, std::uint64_t, std::vector<std::uint8_t>, std::vector<std::string>>(
        pauli_type, run_signature, self, args, nargs, kwnames,
        [](const State& models, const std::string& model_id, std::uint64_t num_runs,
           std::vector<std::uint8_t>& tableau, std::vector<std::string>& rotations) {
            return deliver(pauli::run(models, model_id, num_runs, tableau, rotations, thread_generator()));
        });
}

// The flags tell the interpreter the real four-argument signature, so they must stay in step with
// the functions. The step through void (*)() keeps the compiler from warning about a cast between
// unlike function types.
PyMethodDef methods[] = {
    {"synthesize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(synthesize)),
     METH_FASTCALL | METH_KEYWORDS, "synthesize($self, model_id, clifford_tableau, rotations)\n--\n\n"},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_FASTCALL | METH_KEYWORDS,
     "run($self, model_id, num_runs, tableau, rotations)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* create_pauli_synthesis_type() {
    PyObject* type =
        make_type("builtins.PauliSynthesis",
                  "PauliSynthesis(model_info, act_gates, valid_perms, act_perms, models_path)\n--\n\n",
                  sizeof(Instance<State>), construct, deallocate_instance<State>, methods);
    // Stored even when creation failed: the pointer is then null, and the caller sees the same
    // null with the Python error set.
    pauli_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace korvex::host
