#include "host/instance.hpp"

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
    PyType_Spec spec = {qualified_name, basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
    return PyType_FromSpec(&spec);
}

}  // namespace korvex::host
