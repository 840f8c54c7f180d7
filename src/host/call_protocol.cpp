/*
 * Binds the arguments of a Python call to named parameters and turns C++ failures into Python
 * exceptions. Both binders first clear `bound`, then place positional arguments, then keywords
 * through bind_keyword, and finish with check_all_bound; a null slot means "not given yet"
 * throughout, so this order matters. The references in `bound` are borrowed from the caller's
 * arguments. When a later conversion fails, name_parameter_in_type_error rewrites the pending
 * TypeError, while set_internal_fault and set_runtime_error raise the two kinds of failure that
 * come from C++ code.
 */
#include "host/call_protocol.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/owned_ref.hpp"

namespace korvex::host {
namespace {

// Joins names the way Python words its own messages: one gives 'a', two give 'a' and 'b', three
// give 'a', 'b', and 'c'. An empty list gives empty text.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        text += "'" + names[i] + "'";
    }
    return text;
}

// Index of the parameter called `keyword`, or -1; non-text keywords never match.
Py_ssize_t parameter_index(const Signature& signature, PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) return -1;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        // This comparison raises no Python error, so -1 from this function means only "no match"
        // and leaves no exception pending.
        if (PyUnicode_CompareWithASCIIString(keyword, signature.parameters[i]) == 0) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// Returns false so that the binders can return its result directly. With an empty parameter list
// and one argument, the text reads "takes 0 positional arguments but 1 was given".
bool too_many_positional(const Signature& signature, Py_ssize_t given) {
    const std::size_t expected = signature.parameters.size();
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional argument%s but %zd %s given", signature.function_name,
                 expected, expected == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    return false;
}

bool bind_keyword(const Signature& signature, PyObject* keyword, PyObject* value, PyObject** bound) {
    const Py_ssize_t index = parameter_index(signature, keyword);
    if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", signature.function_name, keyword);
        return false;
    }
    // A filled slot means the parameter came positionally or through an earlier keyword, so
    // overwriting it would silently drop a value.
    if (bound[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", signature.function_name,
                     signature.parameters[index]);
        return false;
    }
    bound[index] = value;
    return true;
}

// Gathers all the missing names before raising, so one error lists them together. A route() call
// with only its first five parameters reports "missing 2 required arguments: 'metrics_names' and
// 'num_qubits'".
bool check_all_bound(const Signature& signature, PyObject** bound) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (bound[i] == nullptr) missing.emplace_back(signature.parameters[i]);
    }
    if (missing.empty()) return true;
    PyErr_Format(PyExc_TypeError, "%s missing %zu required argument%s: %s", signature.function_name, missing.size(),
                 missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
}

}  // namespace

// The static variable keeps the reference; callers get a borrowed pointer and must not release it.
PyObject* internal_fault_type() {
    // Created once per process and never released: exceptions of it may
    // outlive any module object.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "korvex.InternalFault",
        "A broken internal invariant of korvex. Derived from BaseException so that "
        "ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
    return type;
}

// Writes to standard error before touching Python state, so the report appears even if the
// exception type cannot be created. A null or empty message gets a general text.
void set_internal_fault(const char* message, const char* location) {
    const char* text = (message != nullptr && *message != '\0') ? message : "internal fault in korvex";
    std::fprintf(stderr, "korvex internal fault at %s: %s\n", location, text);
    std::fflush(stderr);
    PyObject* type = internal_fault_type();
    if (type == nullptr) return;  // creating the type failed and set its own error
    PyErr_SetString(type, text);
}

bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** bound) {
    const auto parameter_count = static_cast<Py_ssize_t>(signature.parameters.size());
    for (Py_ssize_t i = 0; i < parameter_count; ++i) bound[i] = nullptr;
    // Checked before any argument is copied, because `bound` has room for only parameter_count
    // entries.
    if (nargs > parameter_count) return too_many_positional(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        // Keyword values follow the positional ones in the same array: with nargs 1 and two
        // keywords, they are args[1] and args[2].
        if (!bind_keyword(signature, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], bound)) return false;
    }
    return check_all_bound(signature, bound);
}

bool bind_tuple_and_dict(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** bound) {
    const auto parameter_count = static_cast<Py_ssize_t>(signature.parameters.size());
    for (Py_ssize_t i = 0; i < parameter_count; ++i) bound[i] = nullptr;
    const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
    if (nargs > parameter_count) return too_many_positional(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            if (!bind_keyword(signature, keyword, value, bound)) return false;
        }
    }
    return check_all_bound(signature, bound);
}

// Leaves errors other than TypeError as they are, so an OverflowError from a conversion reaches
// the caller without the parameter name.
void name_parameter_in_type_error(const char* name) {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the pending error, which the Python calls below need, and hands over three
    // references that the OwnedRefs then release.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    OwnedRef old_type(type);
    OwnedRef old_value(value);
    OwnedRef old_traceback(traceback);
    OwnedRef reason(old_value ? PyObject_Str(old_value.get()) : PyUnicode_FromString(""));
    // Here and at the next two exits, the error set by the failed call stands in place of the
    // original.
    if (!reason) return;
    OwnedRef message(PyUnicode_FromFormat("argument '%s': %U", name, reason.get()));
    if (!message) return;
    // Builds a plain TypeError even if the old one was of a subclass.
    OwnedRef replaced(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replaced) return;
    if (old_value) {
        PyObject* cause = PyException_GetCause(old_value.get());  // new reference or null
        if (cause != nullptr) PyException_SetCause(replaced.get(), cause);  // steals
    }
    PyErr_SetObject(PyExc_TypeError, replaced.get());
}

void set_runtime_error(const Failure& failure) {
    // Malformed UTF-8 becomes replacement characters instead of a decoding error that would hide
    // the failure message.
    OwnedRef message(PyUnicode_DecodeUTF8(failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()),
                                          "replace"));
    if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
}

}  // namespace korvex::host
