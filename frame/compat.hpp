// The few interpreter calls whose spelling differs between versions, each returning a new
// reference as a Ref. Only this file tests the interpreter version with the preprocessor, and
// only through build.hpp's switches, where what the frame does differently by version is
// decided too.
//
// Every private or unstable part of the interpreter the frame uses is here, and only here:
//
// | what                                   | versions   | where it is gone                        |
// |----------------------------------------|------------|-----------------------------------------|
// | _PyThreadState_UncheckedGet            | 3.8-3.12   | public PyThreadState_GetUnchecked       |
// | _PyObject_LookupAttr                   | 3.8-3.12   | public PyObject_GetOptionalAttr         |
// | _Py_IsFinalizing                       | 3.8-3.12   | public Py_IsFinalizing                  |
// | _PyVectorcall_Function, _Py_TPFLAGS_HAVE_VECTORCALL | 3.8  | public from 3.9                  |
// | _PyObject_GetMethod                    | 3.9-3.11   | 3.8: the attribute, a bound method;     |
// |                                        |            | 3.12+: PyObject_VectorcallMethod        |
// | _PyDict_GetItem_KnownHash              | 3.8-3.12   | public PyDict_GetItemRef (3.13+)        |
// | _PyDict_NewPresized                    | every one  | (none gone; the only way to size a dict)|
// | PyDictObject.ma_version_tag            | 3.8-3.11   | deprecated: global reads not cached     |
// | PyThreadState.recursion_depth          | 3.8-3.10   | the thread state's count of each later  |
// | PyThreadState.recursion_remaining      | 3.11       | version below; from 3.14, which measures|
// | PyThreadState.c_recursion_remaining    | 3.12-3.13  | the stack, Py_EnterRecursiveCall alone  |
// | PyUnstable_Code_NewWithPosOnlyArgs     | 3.12+      | PyCode_NewWithPosOnlyArgs before        |
// | PyCFunctionObject.m_ml                 | every one  | (the entry of a builtin, read to call   |
// |                                        |            | it directly)                            |
// | the byte code numbers (opcodes.hpp)    | each one   | made from the interpreter at build time |
// | PyTypeObject members the function type's readiness fills (tp_dict, tp_mro, tp_bases,     |
// | tp_cache, tp_subclasses, tp_version_tag), let go in forget_function_type (function.cpp)  |
#pragma once

#include <Python.h>

#include <cstdint>

#include "build.hpp"
#include "ref.hpp"

// Back-ports under the current API's own names, as pythoncapi-compat writes them: each names the
// version that brought it.

#if !KORVANE_FROM_3_10
// Py_NewRef and Py_XNewRef: new in 3.10.
inline PyObject* Py_NewRef(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}
inline PyObject* Py_XNewRef(PyObject* obj) {
    Py_XINCREF(obj);
    return obj;
}
#endif

#if !KORVANE_FROM_3_9
// METH_METHOD: new in 3.9 (build::method_convention says whether a build may use it).
inline constexpr int METH_METHOD = 0x0200;
#endif

#if !KORVANE_FROM_3_13
// PyThreadState_GetUnchecked: new in 3.13, before it under its private name.
inline PyThreadState* PyThreadState_GetUnchecked() { return _PyThreadState_UncheckedGet(); }

// PyObject_GetOptionalAttr: new in 3.13, before it under its private name, which the
// interpreter's own global reads use too (a missing builtin costs no exception made and cleared).
inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
    return _PyObject_LookupAttr(obj, name, result);
}
#endif

#if !KORVANE_FROM_3_12
// The member types and flags of PyMemberDef without structmember.h: new in 3.12.
#include <structmember.h>
inline constexpr int Py_T_OBJECT_EX = T_OBJECT_EX;
inline constexpr int Py_READONLY = READONLY;
#endif

namespace frame::compat {

inline PyInterpreterState* current_interpreter() {
#if KORVANE_FROM_3_9
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// The running interpreter's version as 0xMMmm0000-style hex, or 0 when it has none to offer.
// Thirty-two bits, whatever the width of the long the interpreter declares it with.
inline std::uint32_t runtime_version_hex() {
#if KORVANE_FROM_3_11
    return static_cast<std::uint32_t>(Py_Version);
#else
    return 0;
#endif
}

// Whether the runtime is shutting down: private up to 3.12, public from 3.13.
inline bool finalizing() noexcept {
#if KORVANE_FROM_3_13
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// The interpreter's sys.modules, borrowed; null with RuntimeError, as the interpreter's own
// look-up raises, once an ending interpreter has dropped it. PyImport_GetModuleDict would abort
// the process there instead. Its sys.modules attribute goes (to None) before the interpreter's
// dict does, so while that is still a dict the interpreter's is there too; it is read only
// while something is being torn down (the runtime, or a sub-interpreter, which can end at any
// time), since a live interpreter's dict cannot go.
inline PyObject* module_dict() {
    if (finalizing() || current_interpreter() != PyInterpreterState_Main()) {
        PyObject* attribute = PySys_GetObject("modules");
        if (!attribute || !PyDict_Check(attribute)) {
            PyErr_SetString(PyExc_RuntimeError, "unable to get sys.modules");
            return nullptr;
        }
    }
    return PyImport_GetModuleDict();
}

// The vectorcall API (this call and the type flag below) is provisional on 3.8, spelt
// with a leading underscore there; public from 3.9.
inline vectorcallfunc vectorcall_of(PyObject* callable) {
#if KORVANE_FROM_3_9
    return PyVectorcall_Function(callable);
#else
    return _PyVectorcall_Function(callable);
#endif
}

// The thread's count of C calls it may still make before the interpreter's recursion check
// runs, a field of the non-limited thread state that build::recursion_count_in_thread_state
// reads on 3.11 to 3.13: `recursion_remaining` on 3.11, `c_recursion_remaining` from 3.12. Null
// where the thread state has no such field.
inline int* recursion_counter() noexcept {
#if KORVANE_FROM_3_14 || !KORVANE_FROM_3_11
    return nullptr;
#elif KORVANE_FROM_3_12
    return &PyThreadState_GetUnchecked()->c_recursion_remaining;
#else
    return &PyThreadState_GetUnchecked()->recursion_remaining;
#endif
}

// The thread's count of nested calls that Py_EnterRecursiveCall checks against the recursion
// limit up to 3.10 (build::recursion_count_in_thread_state is false there); null from 3.11.
inline int* recursion_depth() noexcept {
#if !KORVANE_FROM_3_11
    return &PyThreadState_Get()->recursion_depth;
#else
    return nullptr;
#endif
}

// The type flag that makes instances carry their own vectorcall entry point.
#if KORVANE_FROM_3_9
inline constexpr unsigned long have_vectorcall_flag = Py_TPFLAGS_HAVE_VECTORCALL;
#else
inline constexpr unsigned long have_vectorcall_flag = _Py_TPFLAGS_HAVE_VECTORCALL;
#endif

// A new dict with room for `size` items, which then never grows: private on every version, and
// the only way to size a dict.
inline PyObject* presized_dict(Py_ssize_t size) { return _PyDict_NewPresized(size); }

// The method entry of a builtin function object: a member of the non-limited API's struct.
inline PyMethodDef* cfunction_entry(PyObject* callable) noexcept {
    return reinterpret_cast<PyCFunctionObject*>(callable)->m_ml;
}

// A dict's version tag, which changes with every modification. Private field, read on 3.8 to
// 3.11 only, where it lets a global read skip the dict lookup (build::global_lookup_cache);
// from 3.12 it is deprecated and nothing reads this.
inline std::uint64_t dict_version([[maybe_unused]] PyObject* dict) noexcept {
#if KORVANE_FROM_3_12
    return 0;
#else
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

// The value of `name`, whose hash is `hash`, in `dict`: 1 with a new reference in `out`, 0 when
// missing, -1 with the exception set. From 3.13 the public lookup, which reads the hash cached
// in the name; before it, the private lookup by a hash given, as the interpreter's own global
// reads have it.
inline int dict_get(PyObject* dict, PyObject* name, [[maybe_unused]] Py_hash_t hash, Ref& out) {
#if KORVANE_FROM_3_13
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(dict, name, &value);
    out = Ref::steal(value);
    return found;
#else
    PyObject* value = _PyDict_GetItem_KnownHash(dict, name, hash);
    out = Ref::borrow(value);
    return value ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

// A code object from its parts; `line_table` is the line-number table of the running version
// (lnotab before 3.10, linetable from 3.10, location table from 3.11). From 3.12 the
// constructor is the unstable API's.
inline Ref new_code(int argcount, int nlocals, int stacksize, int flags, PyObject* code,
                    PyObject* consts, PyObject* names, PyObject* varnames, PyObject* no_vars,
                    PyObject* filename, PyObject* name, int firstlineno, PyObject* line_table,
                    [[maybe_unused]] PyObject* exception_table) {
#if KORVANE_FROM_3_12
    return Ref::steal(reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, stacksize, flags, code, consts, names, varnames, no_vars, no_vars,
        filename, name, name, firstlineno, line_table, exception_table)));
#elif KORVANE_FROM_3_11
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, stacksize, flags, code, consts, names, varnames, no_vars, no_vars,
        filename, name, name, firstlineno, line_table, exception_table)));
#else
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, stacksize, flags, code, consts, names, varnames, no_vars, no_vars,
        filename, name, firstlineno, line_table)));
#endif
}

// Attribute `name` of `obj`, fetched for an immediate call as the interpreter's method load
// does: a function found on the type comes back unbound, with `self` set to `obj`, so that no
// bound method is made; otherwise `self` is null. Empty with the exception set on failure.
// Used up to 3.11 (build::method_call_in_one_step), with the interpreter's private method load
// from 3.9; 3.8 does not declare it for extensions, so there the attribute is got, a bound
// method where it is one.
inline Ref get_method(PyObject* obj, PyObject* name, PyObject*& self) {
#if KORVANE_FROM_3_9 && !KORVANE_FROM_3_12
    PyObject* method = nullptr;
    self = _PyObject_GetMethod(obj, name, &method) ? obj : nullptr;
    return Ref::steal(method);
#else
    self = nullptr;
    return Ref::steal(PyObject_GetAttr(obj, name));
#endif
}

// Method `name` of args[0] called with the rest of `args`: fetched and called in one step from
// 3.9, whose public call does so without a bound method; 3.8 has no such call. The callee may
// overwrite args[0] for the time of the call (PY_VECTORCALL_ARGUMENTS_OFFSET), so `args` must be
// writable storage, never a const array.
inline Ref call_method(PyObject* name, PyObject** args, std::size_t nargs) {
#if KORVANE_FROM_3_9
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    Ref method = Ref::steal(PyObject_GetAttr(args[0], name));
    if (!method) return {};
    return Ref::steal(_PyObject_Vectorcall(method.get(), args + 1, nargs - 1, nullptr));
#endif
}

// Replaces the exception being raised with `type`(`message`), whose __cause__ and __context__
// are the one replaced.
inline void raise_from_pending(PyObject* type, const char* message) {
#if KORVANE_FROM_3_12
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(type, message);
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, Py_NewRef(cause));
    PyException_SetContext(raised, cause);
    PyErr_SetRaisedException(raised);
#else
    PyObject *cause_type, *cause, *cause_tb;
    PyErr_Fetch(&cause_type, &cause, &cause_tb);
    PyErr_NormalizeException(&cause_type, &cause, &cause_tb);
    if (cause_tb) PyException_SetTraceback(cause, cause_tb);
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_tb);
    PyErr_SetString(type, message);
    PyObject *raised_type, *raised, *raised_tb;
    PyErr_Fetch(&raised_type, &raised, &raised_tb);
    PyErr_NormalizeException(&raised_type, &raised, &raised_tb);
    if (cause) {
        Py_INCREF(cause);
        PyException_SetCause(raised, cause);
        PyException_SetContext(raised, cause);
    }
    PyErr_Restore(raised_type, raised, raised_tb);
#endif
}

// The exception being raised, taken out of the thread state and put back later.
class PendingError {
public:
    PendingError() noexcept {
#if KORVANE_FROM_3_12
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() {
        Py_XDECREF(exc_);
#if !KORVANE_FROM_3_12
        Py_XDECREF(type_);
        Py_XDECREF(tb_);
#endif
    }
    // Makes it the current exception again.
    void restore() noexcept {
#if KORVANE_FROM_3_12
        PyErr_SetRaisedException(std::exchange(exc_, nullptr));
#else
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(exc_, nullptr),
                      std::exchange(tb_, nullptr));
#endif
    }

private:
#if !KORVANE_FROM_3_12
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
};

}  // namespace frame::compat
