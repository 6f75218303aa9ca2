#include "function.hpp"

#include <cstddef>
#include <iterator>
#include <span>
#include <utility>

#include "build.hpp"
#include "call.hpp"
#include "code.hpp"
#include "compat.hpp"
#include "module.hpp"

namespace frame {
namespace {

using NoArgs = PyObject*(PyObject*, PyObject*);
using WithKeywords = PyObject*(PyObject*, PyObject*, PyObject*);
using FastWithKeywords = PyObject*(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using Method = PyObject*(PyObject*, PyTypeObject*, PyObject* const*, Py_ssize_t, PyObject*);

constexpr int noargs = METH_NOARGS;
constexpr int one_arg = METH_O;
constexpr int varargs = METH_VARARGS | METH_KEYWORDS;
constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;
constexpr int method = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;

Function& as_function(PyObject* obj) noexcept { return *reinterpret_cast<Function*>(obj); }

PyObject* or_none(PyObject* field) noexcept { return Py_NewRef(field ? field : Py_None); }

PyObject* const* items_of(PyObject* tuple) noexcept {
    return reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
}

bool has_keywords(PyObject* kwnames) noexcept { return kwnames && PyTuple_GET_SIZE(kwnames); }

// Vectorcall entry points, one per calling convention. Each checks what its convention cannot
// take and then enters the body under the interpreter's recursion limit, as the interpreter's
// own C functions are entered: a body calls whatever its module's globals hold, which can be
// the function itself (directly or through a partial), and would otherwise recurse until the
// C stack overflows.

PyObject* call_noargs(PyObject* self, PyObject* const*, std::size_t nargsf, PyObject* kwnames) {
    const char* name = as_function(self).entry->ml_name;
    if (has_keywords(kwnames)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    if (const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, nargs);
        return nullptr;
    }
    return guarded([&] { return as_function(self).entry->ml_meth(self, nullptr); });
}

PyObject* call_one(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    const char* name = as_function(self).entry->ml_name;
    if (has_keywords(kwnames)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    if (const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf); nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name,
                     nargs);
        return nullptr;
    }
    return guarded([&] { return as_function(self).entry->ml_meth(self, args[0]); });
}

PyObject* call_varargs(PyObject* self, PyObject* const* args, std::size_t nargsf,
                       PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    if (has_keywords(kwnames)) {
        kwargs = Ref::steal(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    auto* body = convention_of<WithKeywords>(as_function(self).entry->ml_meth);
    return guarded([&] { return body(self, tuple.get(), kwargs.get()); });
}

PyObject* call_fast(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* body = convention_of<FastWithKeywords>(as_function(self).entry->ml_meth);
    return guarded([&] { return body(self, args, PyVectorcall_NARGS(nargsf), kwnames); });
}

PyObject* call_method(PyObject* self, PyObject* const* args, std::size_t nargsf,
                      PyObject* kwnames) {
    Function& f = as_function(self);
    auto* body = convention_of<Method>(f.entry->ml_meth);
    return guarded(
        [&] { return body(self, f.defining_class, args, PyVectorcall_NARGS(nargsf), kwnames); });
}

vectorcallfunc vectorcall_for(int flags) noexcept {
    if (flags == noargs) return call_noargs;
    if (flags == one_arg) return call_one;
    if (flags == varargs) return call_varargs;
    if (flags == fastcall) return call_fast;
    if (build::method_convention && flags == method) return call_method;
    return nullptr;
}

// tp_call: the tuple and dict of a generic call in vector form. Keyword values go into one
// tuple with the positional ones, which owns them for the duration of the call.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    const vectorcallfunc vectorcall = as_function(self).vectorcall;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0)
        return vectorcall(self, items_of(args), static_cast<std::size_t>(nargs), nullptr);

    const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    Ref stack = Ref::steal(PyTuple_New(nargs + nkw));
    Ref names = Ref::steal(PyTuple_New(nkw));
    if (!stack || !names) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(stack.get(), i, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t i = 0; PyDict_Next(kwargs, &pos, &key, &value); ++i) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return nullptr;
        }
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(key));
        PyTuple_SET_ITEM(stack.get(), nargs + i, Py_NewRef(value));
    }
    return vectorcall(self, items_of(stack.get()), static_cast<std::size_t>(nargs), names.get());
}

// Fetched through an instance, a function becomes a method of it.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// The collector may have cleared the qualified name of a function in a dead cycle.
PyObject* function_repr(PyObject* self) {
    const Function& f = as_function(self);
    if (!f.qualname) return PyUnicode_FromFormat("<function %s at %p>", f.entry->ml_name, self);
    return PyUnicode_FromFormat("<function %U at %p>", f.qualname, self);
}

// Pickles by reference: the module and qualified name locate the function.
PyObject* function_reduce(PyObject* self, PyObject*) { return or_none(as_function(self).qualname); }

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function& f = as_function(self);
    Py_VISIT(f.name);
    Py_VISIT(f.qualname);
    Py_VISIT(f.module);
    Py_VISIT(f.globals);
    Py_VISIT(f.code);
    Py_VISIT(f.dict);
    Py_VISIT(f.doc);
    Py_VISIT(f.defaults);
    Py_VISIT(f.kwdefaults);
    Py_VISIT(f.annotations);
    Py_VISIT(f.defining_class);
    return 0;
}

int function_clear(PyObject* self) {
    Function& f = as_function(self);
    Py_CLEAR(f.name);
    Py_CLEAR(f.qualname);
    Py_CLEAR(f.module);
    Py_CLEAR(f.globals);
    Py_CLEAR(f.code);
    Py_CLEAR(f.dict);
    Py_CLEAR(f.doc);
    Py_CLEAR(f.defaults);
    Py_CLEAR(f.kwdefaults);
    Py_CLEAR(f.annotations);
    Py_CLEAR(f.defining_class);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self).weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    as_function(self).state->release();
    Py_TYPE(self)->tp_free(self);
}

// Attributes.

int type_error(const char* message) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
}

PyObject* get_name(PyObject* self, void*) {
    Function& f = as_function(self);
    if (!f.name && !(f.name = PyUnicode_InternFromString(f.entry->ml_name))) return nullptr;
    return Py_NewRef(f.name);
}

int set_name(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) return type_error("__name__ must be set to a string object");
    Py_XSETREF(as_function(self).name, Py_XNewRef(value));
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) { return or_none(as_function(self).qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_CheckExact(value))
        return type_error("__qualname__ must be set to a string object");
    Py_XSETREF(as_function(self).qualname, Py_XNewRef(value));
    return 0;
}

PyObject* get_module(PyObject* self, void*) { return or_none(as_function(self).module); }

int set_module(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self).module, Py_XNewRef(value));
    return 0;
}

PyObject* get_doc(PyObject* self, void*) { return or_none(as_function(self).doc); }

int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self).doc, Py_XNewRef(value));
    return 0;
}

// Up to 3.11 the attribute dict is checked here, with messages of its own.
PyObject* get_dict(PyObject* self, void*) {
    Function& f = as_function(self);
    if (!f.dict && !(f.dict = PyDict_New())) return nullptr;
    return Py_NewRef(f.dict);
}

int set_dict(PyObject* self, PyObject* value, void*) {
    if (!value) return type_error("function's dictionary may not be deleted");
    if (!PyDict_Check(value)) return type_error("setting function's dictionary to a non-dict");
    Py_XSETREF(as_function(self).dict, Py_XNewRef(value));
    return 0;
}

PyObject* get_closure(PyObject*, void*) { return Py_NewRef(Py_None); }

PyObject* get_defaults(PyObject* self, void*) { return or_none(as_function(self).defaults); }

PyObject* get_kwdefaults(PyObject* self, void*) { return or_none(as_function(self).kwdefaults); }

// Defaults are stored for introspection only: the entry points bind their own arguments.
int set_stored_defaults(PyObject*& field, PyObject* value, bool accepted, const char* type_message,
                        const char* warning) {
    if (!value) value = Py_None;
    if (value != Py_None && !accepted) return type_error(type_message);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
    Py_XSETREF(field, Py_XNewRef(value == Py_None ? nullptr : value));
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_stored_defaults(as_function(self).defaults, value, value && PyTuple_Check(value),
                               "__defaults__ must be set to a tuple object",
                               "changes to __defaults__ will not affect calls of this function");
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_stored_defaults(as_function(self).kwdefaults, value, value && PyDict_Check(value),
                               "__kwdefaults__ must be set to a dict object",
                               "changes to __kwdefaults__ will not affect calls of this function");
}

PyObject* get_annotations(PyObject* self, void*) {
    Function& f = as_function(self);
    if (!f.annotations && !(f.annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f.annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) return type_error("__annotations__ must be set to a dict object");
    Py_XSETREF(as_function(self).annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_is_coroutine(PyObject*, void*) { return Py_NewRef(Py_False); }

// Not constant expressions: on Windows the address of a function the interpreter's DLL exports
// is known only once the DLL is loaded.
const getter dict_getter = build::generic_function_dict ? PyObject_GenericGetDict : get_dict;
const setter dict_setter = build::generic_function_dict ? PyObject_GenericSetDict : set_dict;

// Each func_* name is the Python 2 spelling of the attribute beside it, which the modules'
// functions have always answered to as well.
PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", dict_getter, dict_setter, nullptr, nullptr},
    {"func_dict", dict_getter, dict_setter, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The plain read-only fields.
PyMemberDef members[] = {
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"func_globals", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, nullptr},
    {"func_code", Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Filled by field name, since the layout of PyTypeObject differs between versions.
PyTypeObject function_type = [] {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "korvane_function";
    type.tp_basicsize = sizeof(Function);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(Function, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = function_call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                    Py_TPFLAGS_METHOD_DESCRIPTOR | compat::have_vectorcall_flag;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_weaklistoffset = offsetof(Function, weakrefs);
    type.tp_methods = methods;
    type.tp_members = members;
    type.tp_getset = getset;
    type.tp_descr_get = function_get;
    type.tp_dictoffset = offsetof(Function, dict);
    return type;
}();

// What PyType_Ready enters in the type's dict: the tables above, and a wrapper for each slot the
// type fills (__repr__, __call__, __get__, __getattribute__, __setattr__ and __delattr__).
constexpr Py_ssize_t slot_wrappers = 6;
constexpr Py_ssize_t type_dict_entries = static_cast<Py_ssize_t>(
    std::size(getset) - 1 + std::size(members) - 1 + std::size(methods) - 1) + slot_wrappers;

int ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) return 0;
    // PyType_Ready of 3.13.0 can report success with a MemoryError set, when a descriptor could
    // not be entered in the type's dict: that is the failure it is. The insertion that could not
    // grow the dict also leaves it broken, and the next one crashes (its dict.setdefault: see
    // tests/nomemory_gate.py), so the dict is made at its full size first and never grows.
    if (!function_type.tp_dict &&
        !(function_type.tp_dict = compat::presized_dict(type_dict_entries)))
        return -1;
    return PyType_Ready(&function_type) < 0 || PyErr_Occurred() ? -1 : 0;
}

bool function_type_ready() noexcept { return function_type.tp_flags & Py_TPFLAGS_READY; }

// Lets go of what PyType_Ready filled in, unreleased, so that the next readiness makes it anew;
// called in the interpreter that readied the type, as it ends (module.cpp). Released there, the
// type's dict crashes a later runtime of an embedding program (3.9, after some runs), whose
// teardown has already dealt with parts of what it holds. The version tag goes too: a later
// runtime numbers its types' tags from the start again, and its attribute cache would take ours
// for another type's.
void forget_function_type() noexcept {
    if (!function_type_ready()) return;
    function_type.tp_flags &= ~(Py_TPFLAGS_READY | Py_TPFLAGS_READYING |
                                Py_TPFLAGS_VALID_VERSION_TAG);
    function_type.tp_version_tag = 0;
    function_type.tp_base = nullptr;
    function_type.tp_dict = nullptr;
    function_type.tp_bases = nullptr;
    function_type.tp_mro = nullptr;
    function_type.tp_cache = nullptr;
    function_type.tp_subclasses = nullptr;
    function_type.tp_weaklist = nullptr;
}

Ref make_function(ModuleState& state, PyMethodDef& entry, PyObject* qualname, PyObject* code,
                  PyTypeObject* defining_class) {
    const vectorcallfunc vectorcall = vectorcall_for(entry.ml_flags);
    if (!vectorcall) {
        PyErr_Format(PyExc_SystemError, "%.200s() has an unsupported calling convention (0x%x)",
                     entry.ml_name, entry.ml_flags);
        return {};
    }
    Function* f = PyObject_GC_New(Function, &function_type);
    if (!f) return {};
    f->vectorcall = vectorcall;
    f->entry = &entry;
    state.hold();
    f->state = &state;
    f->defining_class = reinterpret_cast<PyTypeObject*>(Py_XNewRef(reinterpret_cast<PyObject*>(defining_class)));
    f->name = nullptr;
    f->qualname = Py_XNewRef(qualname);
    f->module = Py_XNewRef(state.name.get());
    f->globals = Py_XNewRef(state.dict);
    f->code = Py_XNewRef(code);
    f->dict = nullptr;
    f->doc = nullptr;
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

int prepare_functions(ModuleState& state) {
    const std::span<const FunctionInfo> functions = state.info->functions;
    if (!state.codes.resize(functions.size())) {
        PyErr_NoMemory();
        return -1;
    }
    for (std::size_t i = 0; i < functions.size(); ++i) {
        state.codes[i] = make_code(functions[i], state.constants, state.file_name.get(),
                                   state.name.get());
        if (!state.codes[i]) return -1;
    }
    return 0;
}

int define(ModuleState& state, PyMethodDef& entry, const FunctionInfo& function,
           PyTypeObject* defining_class) {
    if (ready_function_type() < 0) return -1;
    const auto index = static_cast<std::size_t>(&function - state.info->functions.data());
    const Ref made = make_function(state, entry, state.constant(function.name),
                                   state.codes[index].get(), defining_class);
    if (!made) return -1;
    return state.set_global(function.name, made.get());
}

}  // namespace frame
