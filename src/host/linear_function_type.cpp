/*
 * Makes the linear function engine callable from Python as a final class whose constructor takes
 * no arguments. The constructor loads the model set into the instance, and synthesize and run read
 * it through a shared borrow. Each entry point supplies parameter types and a small body; the call
 * templates bind and convert, and deliver turns an engine failure into a Python exception. The
 * create function must run before a method can accept a receiver, because it sets the type pointer
 * they check.
 */
#include "host/classes.hpp"
#include "host/instance.hpp"
#include "linear_function/synthesis.hpp"
#include "support/random.hpp"

namespace korvex::host {
namespace {

using State = linear_function::LinearFunctionModels;

// Null until the type has been created, and call_method then answers with TypeError. It holds no
// reference of its own.
PyTypeObject* linear_function_type = nullptr;

// The order must match the parameter types listed in the call_method instantiation, since
// arguments are converted by position.
constexpr const char* synthesize_names[] = {"model_id", "data"};
constexpr const char* run_names[] = {"model_id", "num_runs", "data"};

const Signature constructor_signature{"LinearFunctionSynthesis.__new__()", {}};
const Signature synthesize_signature{"LinearFunctionSynthesis.synthesize()", synthesize_names};
const Signature run_signature{"LinearFunctionSynthesis.run()", run_names};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_constructor<State>(type, constructor_signature, args, kwargs,
                                   [] { return linear_function::load_linear_function_models(); });
}

PyObject* synthesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, std::uint64_t, std::vector<float>>(
        linear_function_type, synthesize_signature, self, args, nargs, kwnames,
        [](const State& models, std::uint64_t model_id, std::vector<float>& data) {
            // data lives in the tuple built for this call, so its buffer can be handed over
            // without touching the caller's object.
            return deliver(linear_function::synthesize(models, model_id, std::move(data), thread_generator()));
        });
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<State, std::uint64_t, std::uint64_t, std::vector<float>>(
        linear_function_type, run_signature, self, args, nargs, kwnames,
        [](const State& models, std::uint64_t model_id, std::uint64_t num_runs, std::vector<float>& data) {
            return deliver(linear_function::run(models, model_id, num_runs, data, thread_generator()));
        });
}

PyMethodDef methods[] = {
    {"synthesize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(synthesize)),
     METH_FASTCALL | METH_KEYWORDS, "synthesize($self, model_id, data)\n--\n\n"},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_FASTCALL | METH_KEYWORDS,
     "run($self, model_id, num_runs, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* create_linear_function_synthesis_type() {
    PyObject* type = make_type("builtins.LinearFunctionSynthesis", "LinearFunctionSynthesis()\n--\n\n",
                               sizeof(Instance<State>), construct, deallocate_instance<State>, methods);
    linear_function_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace korvex::host
