#pragma once
/// Host instances that hold their engine state by value, the shared borrow a
/// method takes for the duration of a call, and the generic shape of a
/// constructor and a method under the calling protocol.

#include <cstddef>
#include <new>
#include <tuple>
#include <utility>

#include "host/call_protocol.hpp"
#include "host/conversion.hpp"
#include "host/python.hpp"
#include "support/result.hpp"

namespace korvex::host {

/// A host object whose state is built once by the constructor and only read afterwards.
template <typename State>
struct Instance {
    PyObject_HEAD
    /// Calls currently holding a shared borrow; no exclusive borrow exists.
    std::size_t borrow_count;
    alignas(State) unsigned char storage[sizeof(State)];

    State& state() noexcept { return *std::launder(reinterpret_cast<State*>(storage)); }
};

/// Holds a shared (read-only) borrow of an instance's state for one call.
template <typename State>
class SharedBorrow {
public:
    explicit SharedBorrow(Instance<State>* instance) noexcept : instance_(instance) { ++instance_->borrow_count; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() { --instance_->borrow_count; }
    const State& state() const noexcept { return instance_->state(); }

private:
    Instance<State>* instance_;
};

/// Allocates an instance of `type` holding `state`.
template <typename State>
PyObject* new_instance(PyTypeObject* type, State&& state) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    auto* instance = reinterpret_cast<Instance<State>*>(object);
    instance->borrow_count = 0;
    new (instance->storage) State(std::move(state));
    return object;
}

/// Destroys the state and frees the object through its type.
template <typename State>
void deallocate_instance(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    reinterpret_cast<Instance<State>*>(object)->state().~State();
    type->tp_free(object);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

/// Converts an engine result: a failure becomes RuntimeError with its message.
template <typename T>
PyObject* deliver(Result<T>&& result) {
    if (!result) {
        set_runtime_error(result.failure());
        return nullptr;
    }
    return to_host(result.value());
}

/// The calling protocol of a method: bind, check the receiver, borrow, convert
/// the parameters in order, then run `body(state, converted...)`.
template <typename State, typename... Params, typename Body>
PyObject* call_method(PyTypeObject* type, const Signature& signature, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, Body&& body) noexcept {
    return call_boundary([&]() -> PyObject* {
        PyObject* bound[sizeof...(Params) + 1] = {};
        if (!bind_fastcall(signature, args, nargs, kwnames, bound)) return nullptr;
        if (type == nullptr || !PyObject_TypeCheck(self, type)) {
            PyErr_Format(PyExc_TypeError, "%s needs a %s instance as its receiver", signature.function_name,
                         type == nullptr ? "korvex" : type->tp_name);
            return nullptr;
        }
        SharedBorrow<State> borrow(reinterpret_cast<Instance<State>*>(self));
        std::tuple<Params...> values;
        if (!convert_arguments(signature, bound, values)) return nullptr;
        return std::apply([&](auto&... converted) { return body(borrow.state(), converted...); }, values);
    });
}

/// The calling protocol of a constructor: bind, convert, then build the
/// state with `build(converted...)` and wrap it in a new instance.
template <typename State, typename... Params, typename Build>
PyObject* call_constructor(PyTypeObject* type, const Signature& signature, PyObject* args, PyObject* kwargs,
                           Build&& build) noexcept {
    return call_boundary([&]() -> PyObject* {
        PyObject* bound[sizeof...(Params) + 1] = {};
        if (!bind_tuple_and_dict(signature, args, kwargs, bound)) return nullptr;
        std::tuple<Params...> values;
        if (!convert_arguments(signature, bound, values)) return nullptr;
        State state = std::apply([&](auto&... converted) { return build(converted...); }, values);
        return new_instance(type, std::move(state));
    });
}

/// Creates a final heap type named "builtins.<name>" whose docstring is the
/// class name, its text signature and "\n--\n\n".
PyObject* make_type(const char* qualified_name, const char* doc, int basic_size, newfunc constructor,
                    destructor deallocator, PyMethodDef* methods);

}  // namespace korvex::host
