/*
 * Makes the permutation engine callable from Python as a final class built from model
 * descriptions, coupling maps, valid permutations and a models path. The constructor builds the
 * models once and stores them in the instance, where synthesize and run borrow them read-only.
 * Conversion is finished before either body runs, so the engine sees plain C++ values. Both the
 * constructor and run flush the C++ output stream before returning to Python.
 */
#include <iostream>

#include "common/model_config.hpp"
#include "host/classes.hpp"
#include "host/instance.hpp"
#include "permutation/synthesis.hpp"
#include "support/random.hpp"

namespace korvex::host {
namespace {

using State = common::PermutationModels;

PyTypeObject* permutation_type = nullptr;

// Names, template parameter types and lambda parameters are three parallel lists; a new argument
// has to take the same position in each, and in the text signature given to make_type.
constexpr const char* constructor_names[] = {"model_info", "cmap", "valid_perms", "models_path"};
constexpr const char* synthesize_names[] = {"model_id", "data"};
constexpr const char* run_names[] = {"model_id", "num_runs", "data"};

const Signature constructor_signature{"PermutationSynthesis.__new__()", constructor_names};
const Signature synthesize_signature{"PermutationSynthesis.synthesize()", synthesize_names};
const Signature run_signature{"PermutationSynthesis.run()", run_names};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_constructor<State, ModelInfoList, CouplingMaps, IndexListsByModel, std::string>(
        type, constructor_signature, args, kwargs,
        [](const ModelInfoList& model_info, const CouplingMaps& cmap, const IndexListsByModel& valid_perms,
           const std::string& models_path) {
            // The builder receives std::cout as its output stream; the models stay in a local
            // until that stream has been flushed.
            State models = common::build_permutation_models(model_info, cmap, valid_perms, models_path, std::cout);
            std::cout.flush();
            return models;
        });
}

PyObject* synthesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, std::string, std::vector<std::uint64_t>>(
        permutation_type, synthesize_signature, self, args, nargs, kwnames,
        [](const State& models, const std::string& model_id, std::vector<std::uint64_t>& data) {
            return deliver(permutation::synthesize(models, model_id, std::move(data), thread_generator()));
        });
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, std::string, std::uint64_t, std::vector<std::uint64_t>>(
        permutation_type, run_signature, self, args, nargs, kwnames,
        [](const State& models, const std::string& model_id, std::uint64_t num_runs,
           std::vector<std::uint64_t>& data) {
            // The result is held rather than returned directly, so the flush also happens when
            // deliver gives null for an engine failure. The Python error it set stays pending for
            // the caller.
            PyObject* result = deliver(permutation::run(models, model_id, num_runs, data, thread_generator()));
            std::cout.flush();
            return result;
        });
}

// The text up to the "--" line is what Python exposes as __text_signature__, with $self marking
// the receiver. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"synthesize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(synthesize)),
     METH_FASTCALL | METH_KEYWORDS, "synthesize($self, model_id, data)\n--\n\n"},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_FASTCALL | METH_KEYWORDS,
     "run($self, model_id, num_runs, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* create_permutation_synthesis_type() {
    PyObject* type = make_type("builtins.PermutationSynthesis",
                               "PermutationSynthesis(model_info, cmap, valid_perms, models_path)\n--\n\n",
                               sizeof(Instance<State>), construct, deallocate_instance<State>, methods);
    permutation_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace korvex::host
