/// Module entry: creates the module once per process, registers the five
/// classes in their fixed order, and refuses a second interpreter.

#include <atomic>
#include <cstdint>

#include "host/call_protocol.hpp"
#include "host/classes.hpp"
#include "host/owned_ref.hpp"
#include "host/python.hpp"

namespace korvex::host {
namespace {

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "korvex",
    "Native policy-guided quantum circuit synthesis and routing, implemented as a host extension module.",
    0,
    no_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

/// The first interpreter that imported the module; the module's state is
/// process-wide, so it serves that interpreter only.
std::atomic<std::int64_t> owning_interpreter{-1};
/// The module object, created once and returned by every later import.
PyObject* cached_module = nullptr;

struct ClassEntry {
    const char* name;
    PyObject* (*create)();
};

constexpr ClassEntry registration_order[] = {
    {"CircuitRouting", create_circuit_routing_type},
    {"CliffordSynthesis", create_clifford_synthesis_type},
    {"PermutationSynthesis", create_permutation_synthesis_type},
    {"LinearFunctionSynthesis", create_linear_function_synthesis_type},
    {"PauliSynthesis", create_pauli_synthesis_type},
};

bool claim_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current < 0) return false;
    std::int64_t expected = -1;
    if (owning_interpreter.compare_exchange_strong(expected, current) || expected == current) return true;
    PyErr_SetString(PyExc_ImportError,
                    "korvex does not support sub-interpreters: it can be used from one interpreter per process only");
    return false;
}

PyObject* create_module() {
    OwnedRef module(PyModule_Create2(&module_definition, 1013));
    if (!module) return nullptr;
    if (internal_fault_type() == nullptr) return nullptr;
    for (const ClassEntry& entry : registration_order) {
        OwnedRef type(entry.create());
        if (!type) return nullptr;
        if (PyModule_AddObject(module.get(), entry.name, type.get()) < 0) return nullptr;
        type.release();  // the module took the reference
    }
    return module.release();
}

}  // namespace
}  // namespace korvex::host

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_korvex() {
    using namespace korvex::host;
    if (!claim_interpreter()) return nullptr;
    if (cached_module != nullptr) {
        Py_INCREF(cached_module);
        return cached_module;
    }
    PyObject* module = create_module();
    if (module == nullptr) return nullptr;
    Py_INCREF(module);  // the cache keeps one reference for the life of the process
    cached_module = module;
    return module;
}
