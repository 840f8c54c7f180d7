#pragma once
/// The calling protocol shared by every constructor and method: binding of
/// positional and keyword arguments, the parameter name added to conversion
/// TypeErrors, and the one boundary per call where C++ failures become host
/// exceptions.

#include <cstddef>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "host/conversion.hpp"
#include "host/python.hpp"
#include "support/fault.hpp"
#include "support/result.hpp"

namespace korvex::host {

/// The internal-fault exception type (a BaseException subclass), created once per process.
PyObject* internal_fault_type();

/// Reports a fault with its location on standard error and sets the internal-fault exception.
void set_internal_fault(const char* message, const char* location);

/// Name and parameters of a constructor or method, for binding and messages.
struct Signature {
    /// Shown in binding errors, e.g. "PermutationSynthesis.run()".
    const char* function_name;
    std::span<const char* const> parameters;
};

/// Binds vectorcall-style arguments (`kwnames` may be null) to the parameters,
/// in declaration order; `bound` receives borrowed references. All parameters
/// are required and positional-or-keyword.
bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** bound);

/// Binds a constructor's argument tuple and keyword dict (either may be null).
bool bind_tuple_and_dict(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** bound);

/// After a failed conversion of parameter `name`: a TypeError is replaced by a
/// new TypeError naming the parameter, which takes over the old one's cause.
void name_parameter_in_type_error(const char* name);

/// Sets RuntimeError with a reportable failure's message.
void set_runtime_error(const Failure& failure);

/// Converts the bound arguments in declaration order into `values`; the first
/// failure ends the conversion with the parameter named in a TypeError.
template <typename... Values>
bool convert_arguments(const Signature& signature, PyObject* const* bound, std::tuple<Values...>& values) {
    return [&]<std::size_t... index>(std::index_sequence<index...>) {
        return ([&] {
            if (convert(bound[index], std::get<index>(values))) return true;
            name_parameter_in_type_error(signature.parameters[index]);
            return false;
        }() && ...);
    }(std::index_sequence_for<Values...>{});
}

/// Runs `body` and turns every C++ failure into a host exception, so that no
/// C++ exception ever crosses into the interpreter. `body` returns a new
/// reference, or nullptr with the host error set.
template <typename Body>
PyObject* call_boundary(Body&& body) noexcept {
    try {
        return body();
    } catch (const InternalFault& fault) {
        set_internal_fault(fault.what(), fault.location().c_str());
    } catch (const NotImplemented& missing) {
        PyErr_SetString(PyExc_NotImplementedError, missing.what());
    } catch (const std::bad_alloc&) {
        set_internal_fault("out of memory", "korvex");
    } catch (const std::exception& error) {
        set_internal_fault(error.what(), "korvex");
    } catch (...) {
        set_internal_fault("internal fault", "korvex");
    }
    return nullptr;
}

}  // namespace korvex::host
