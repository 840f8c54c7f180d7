/*
 * Defines the Python type CliffordSynthesis, which builds its models once in the constructor and
 * then serves calls that pick one by model_id. synthesize and run see the models as const, take
 * the circuit as a list of unsigned integers, and supply a generator from thread_generator()
 * themselves, so Python callers pass no random source. create_clifford_synthesis_type must run
 * first, since both methods refer to clifford_type.
 */
#include <iostream>

#include "clifford/synthesis.hpp"
#include "common/model_config.hpp"
#include "host/classes.hpp"
#include "host/instance.hpp"
#include "support/random.hpp"

namespace korvex::host {
namespace {

using State = common::CliffordModels;

PyTypeObject* clifford_type = nullptr;

// Names bind by position here, and valid_perms and act_perms have the same C++ type, so exchanging
// them would go unnoticed by the compiler.
constexpr const char* constructor_names[] = {"model_info", "act_gates", "valid_perms", "act_perms", "models_path"};
constexpr const char* synthesize_names[] = {"model_id", "circuit"};
constexpr const char* run_names[] = {"model_id", "num_runs", "circuit"};

const Signature constructor_signature{"CliffordSynthesis.__new__()", constructor_names};
const Signature synthesize_signature{"CliffordSynthesis.synthesize()", synthesize_names};
const Signature run_signature{"CliffordSynthesis.run()", run_names};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_constructor<State, ModelInfoList, GateSpecsByModel, IndexListsByModel, IndexListsByModel,
                            std::string>(
        type, constructor_signature, args, kwargs,
        [](const ModelInfoList& model_info, const GateSpecsByModel& act_gates, const IndexListsByModel& valid_perms,
           const IndexListsByModel& act_perms, const std::string& models_path) {
            State models =
                common::build_clifford_models(model_info, act_gates, valid_perms, act_perms, models_path, std::cout);
            // The C++ stream has a buffer separate from Python's own output, so flushing here
            // makes text from the build appear before later Python prints.
            std::cout.flush();
            return models;
        });
}

PyObject* synthesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, std::string, std::vector<std::uint64_t>>(
        clifford_type, synthesize_signature, self, args, nargs, kwnames,
        [](const State& models, const std::string& model_id, std::vector<std::uint64_t>& circuit) {
            // The circuit is handed over to the library, so the wrapper must not use it
            // afterwards.
            return deliver(clifford::synthesize(models, model_id, std::move(circuit), thread_generator()));
        });
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, std::string, std::uint64_t, std::vector<std::uint64_t>>(
        clifford_type, run_signature, self, args, nargs, kwnames,
        [](const State& models, const std::string& model_id, std::uint64_t num_runs,
           std::vector<std::uint64_t>& circuit) {
            // Unlike in synthesize, the circuit is passed without a move and stays with the
            // wrapper during the call.
            return deliver(clifford::run(models, model_id, num_runs, circuit, thread_generator()));
        });
}

// The casts only fit the four-parameter functions into the table; the flags select the real
// calling form.
PyMethodDef methods[] = {
    {"synthesize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(synthesize)),
     METH_FASTCALL | METH_KEYWORDS, "synthesize($self, model_id, circuit)\n--\n\n"},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_FASTCALL | METH_KEYWORDS,
     "run($self, model_id, num_runs, circuit)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* create_clifford_synthesis_type() {
    PyObject* type =
        make_type("builtins.CliffordSynthesis",
                  "CliffordSynthesis(model_info, act_gates, valid_perms, act_perms, models_path)\n--\n\n",
                  sizeof(Instance<State>), construct, deallocate_instance<State>, methods);
    // Must use the same type object that is returned, because the methods pass this pointer along
    // with `self`.
    clifford_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace korvex::host
