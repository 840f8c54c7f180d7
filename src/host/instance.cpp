#include "host/instance.hpp"

#include <cstring>

namespace korvex::host {

PyObject* make_type(const char* qualified_name, const char* doc, int basic_size, newfunc constructor,
                    destructor deallocator, PyMethodDef* methods) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(deallocator)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // No base-type flag: the classes are final. No dict or weak-reference
    // slot, so instances take no attributes.
    PyType_Spec type_spec = {qualified_name, basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return nullptr;
    // Older interpreters keep only the part after the signature, which loses
    // __text_signature__; put the whole text back (the type frees it with
    // PyObject_Free). __doc__ is already stored in the type's dict.
    auto* heap_type = reinterpret_cast<PyTypeObject*>(type);
    if (heap_type->tp_doc == nullptr || std::strcmp(heap_type->tp_doc, doc) != 0) {
        const std::size_t length = std::strlen(doc) + 1;
        auto* whole = static_cast<char*>(PyObject_Malloc(length));
        if (whole == nullptr) {
            Py_DECREF(type);
            return PyErr_NoMemory();
        }
        std::memcpy(whole, doc, length);
        PyObject_Free(const_cast<char*>(heap_type->tp_doc));
        heap_type->tp_doc = whole;
    }
    return type;
}

}  // namespace korvex::host
