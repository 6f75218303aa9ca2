// korvane.tests.frametest: functions of every calling convention the frame accepts, and thin
// entry points into its look-ups, calls and imports, for the tests. Never installed.
#include <array>
#include <cstddef>

#include "args.hpp"
#include "call.hpp"
#include "compat.hpp"
#include "frametest_constants.hpp"
#include "function.hpp"
#include "imports.hpp"
#include "lookup.hpp"
#include "module.hpp"
#include "platform.hpp"

namespace {

namespace slot = korvane::frametest::slot;

constexpr frame::build::FixedString dotted = "korvane.tests.frametest";
constexpr frame::build::FixedString echo_name = "echo";
constexpr frame::build::FixedString pair_name = "pair";

// The lines of the functions that report argument errors, at their def.
constexpr int echo_line = 20;
constexpr int pair_line = 30;

// The state of the module's current execution, for a probe's call, which is reached other than
// through a function object; the entry points use their own (frame::state_of), as module code
// does.
frame::ModuleState& state();

// Reports a failure of the function `Name` at `line` and passes it on.
template <frame::build::FixedString Name>
PyObject* fail(frame::ModuleState& s, int line) {
    return frame::fail(s, frame::build::qualified_name_of<dotted, Name>.c_str(), line);
}

PyObject* no_keywords(const char* function, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames))
        PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", function);
    return nullptr;
}

// noargs(): the function object itself, which is what entry points receive as `self`.
PyObject* noargs(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

// echo(key) -> key; argument errors are reported at its first line.
PyObject* echo(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    frame::ModuleState& s = frame::state_of(self);
    PyObject* const names[] = {s.constant(slot::key)};
    std::array<PyObject*, 1> values{};
    if (frame::bind_arguments(echo_name.c_str(), names, args, nargs, kwnames, values) < 0)
        return fail<echo_name>(s, echo_line);
    Py_INCREF(values[0]);
    return values[0];
}

// pair(a, b) -> (a, b)
PyObject* pair(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    frame::ModuleState& s = frame::state_of(self);
    PyObject* const names[] = {s.constant(slot::a), s.constant(slot::b)};
    std::array<PyObject*, 2> values{};
    if (frame::bind_arguments(pair_name.c_str(), names, args, nargs, kwnames, values) < 0)
        return fail<pair_name>(s, pair_line);
    return PyTuple_Pack(2, values[0], values[1]);
}

// one(x) -> x
PyObject* one(PyObject*, PyObject* arg) {
    Py_INCREF(arg);
    return arg;
}

// varkw(*args, **kwargs) -> (args, kwargs or None)
PyObject* varkw(PyObject*, PyObject* args, PyObject* kwargs) {
    return PyTuple_Pack(2, args, kwargs ? kwargs : Py_None);
}

// method(*args) -> (defining class, number of positional arguments, keyword names or None)
PyObject* method(PyObject*, PyTypeObject* cls, PyObject* const*, Py_ssize_t nargs,
                 PyObject* kwnames) {
    return Py_BuildValue("(OnO)", cls ? reinterpret_cast<PyObject*>(cls) : Py_None, nargs,
                         kwnames ? kwnames : Py_None);
}

// try_flags(flags): makes (and drops) a function with that calling convention.
PyObject* try_flags(PyObject* self, PyObject* arg) {
    const long flags = PyLong_AsLong(arg);
    if (flags == -1 && PyErr_Occurred()) return nullptr;
    PyMethodDef entry{"probe_flags", frame::entry_point(&one), static_cast<int>(flags), nullptr};
    const frame::Ref made =
        frame::make_function(frame::state_of(self), entry,
                             frame::state_of(self).constant(slot::fn_try_flags), nullptr);
    if (!made) return nullptr;
    Py_INCREF(Py_True);
    return Py_True;
}

// lookup(name): the global, read as module code reads it.
PyObject* lookup(PyObject* self, PyObject* name) {
    frame::ModuleState& s = frame::state_of(self);
    for (const std::size_t global : {slot::g_x, slot::g_len, slot::g_undefined}) {
        const int equal = PyObject_RichCompareBool(name, s.constant(global), Py_EQ);
        if (equal < 0) return nullptr;
        if (equal) return frame::lookup_global(s, global).release();
    }
    PyErr_Format(PyExc_ValueError, "no use site for %R", name);
    return nullptr;
}

// vectorcall(f, values, kwnames): f through vectorcall, the last len(kwnames) values being
// keyword arguments under those names, whatever a C caller may put there.
PyObject* vectorcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) return no_keywords("vectorcall", kwnames);
    if (nargs != 3 || !PyTuple_Check(args[1]) || !PyTuple_Check(args[2]) ||
        PyTuple_GET_SIZE(args[2]) > PyTuple_GET_SIZE(args[1])) {
        PyErr_SetString(PyExc_TypeError, "vectorcall(f, values, kwnames) with enough values");
        return nullptr;
    }
    const Py_ssize_t nkw = PyTuple_GET_SIZE(args[2]);
    const Py_ssize_t npos = PyTuple_GET_SIZE(args[1]) - nkw;
    PyObject* const* values = reinterpret_cast<PyTupleObject*>(args[1])->ob_item;
    const vectorcallfunc entry = frame::compat::vectorcall_of(args[0]);
    if (!entry) {
        PyErr_SetString(PyExc_TypeError, "vectorcall(f, ...) takes a callable with an entry point");
        return nullptr;
    }
    return entry(args[0], values, static_cast<std::size_t>(npos), nkw ? args[2] : nullptr);
}

// read_x(n): the global x read n times, for timing.
PyObject* read_x(PyObject* self, PyObject* arg) {
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    frame::Ref value;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!(value = frame::lookup_global(frame::state_of(self), slot::g_x))) return nullptr;
    return value ? value.release() : frame::Ref::borrow(Py_None).release();
}

// call(f, *args): f(*args) the way module code calls.
PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) return no_keywords("call", kwnames);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "call() needs a callable");
        return nullptr;
    }
    return frame::call(frame::state_of(self), args[0], args + 1, static_cast<std::size_t>(nargs - 1))
        .release();
}

// call_self(x): x(x)
PyObject* call_self(PyObject* self, PyObject* arg) {
    return frame::call(frame::state_of(self), arg, {arg}).release();
}

// Entry points that return nothing without raising.
PyObject* null_noargs(PyObject*, PyObject*) { return nullptr; }
PyObject* null_fast(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return nullptr; }

// A result with an exception set: None, and ValueError "the callee's own error".
PyObject* result_with_error() {
    PyErr_SetString(PyExc_ValueError, "the callee's own error");
    Py_INCREF(Py_None);
    return Py_None;
}
PyObject* error_noargs(PyObject*, PyObject*) { return result_with_error(); }
PyObject* error_fast(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return result_with_error();
}

// probe(mode): a callable with tp_call only, which returns nothing without raising (0), calls
// itself through the frame forever (1), or returns a result with an exception set (2).
struct Probe {
    PyObject ob_base;
    long mode;
};

PyObject* probe_call(PyObject* self, PyObject*, PyObject*) {
    switch (reinterpret_cast<Probe*>(self)->mode) {
        case 1: return frame::call(state(), self, nullptr, 0).release();
        case 2: return result_with_error();
        default: return nullptr;
    }
}

PyTypeObject probe_type = [] {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "frametest.Probe";
    type.tp_basicsize = sizeof(Probe);
    type.tp_call = probe_call;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    return type;
}();

PyObject* probe(PyObject*, PyObject* arg) {
    const long mode = PyLong_AsLong(arg);
    if (mode == -1 && PyErr_Occurred()) return nullptr;
    Probe* made = PyObject_New(Probe, &probe_type);
    if (made) made->mode = mode;
    return reinterpret_cast<PyObject*>(made);
}

PyObject* optional(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t i) {
    return i < nargs && args[i] != Py_None ? args[i] : nullptr;
}

// import_(name, fromname=None, level=0, absolute=None)
PyObject* import_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) return no_keywords("import_", kwnames);
    if (nargs < 1 || nargs > 4) {
        PyErr_SetString(PyExc_TypeError, "import_() takes 1 to 4 arguments");
        return nullptr;
    }
    PyObject* from = optional(args, nargs, 1);
    const long level = nargs > 2 ? PyLong_AsLong(args[2]) : 0;
    if (level == -1 && PyErr_Occurred()) return nullptr;
    const std::size_t count = from ? 1 : 0;
    return frame::import_module(frame::state_of(self), args[0], {&from, count}, static_cast<int>(level),
                                optional(args, nargs, 3))
        .release();
}

// import_name(module, name)
PyObject* import_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) return no_keywords("import_name", kwnames);
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "import_name() takes 2 arguments");
        return nullptr;
    }
    return frame::import_from(frame::state_of(self), args[0], args[1]).release();
}

// import_dotted(name)
PyObject* import_dotted(PyObject* self, PyObject* arg) {
    return frame::import_dotted(frame::state_of(self), arg).release();
}

// switches(): what this build decided by the interpreter version, which the tests' table of
// versions must agree with, for every library built for that interpreter.
PyObject* switches(PyObject*, PyObject*) {
    namespace build = frame::build;
    const char separator[] = {build::path_separator, '\0'};
    return Py_BuildValue(
        "{s:s,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N}", "path_separator", separator,
        "compressed_constants",
        PyBool_FromLong(korvane::frametest::constant_table.compressed()),
        "global_lookup_cache", PyBool_FromLong(build::global_lookup_cache),
        "import_shortcut", PyBool_FromLong(build::import_shortcut),
        "keywords_before_count", PyBool_FromLong(build::keywords_before_count),
        "generic_function_dict", PyBool_FromLong(build::generic_function_dict),
        "method_convention", PyBool_FromLong(build::method_convention),
        "code_has_locations", PyBool_FromLong(build::code_has_locations),
        "method_call_in_one_step", PyBool_FromLong(build::method_call_in_one_step),
        "recursion_count_in_thread_state", PyBool_FromLong(build::recursion_count_in_thread_state));
}

constexpr int fast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef entries[] = {
    {"noargs", frame::entry_point(&noargs), METH_NOARGS, nullptr},
    {echo_name.c_str(), frame::entry_point(&echo), fast, nullptr},
    {pair_name.c_str(), frame::entry_point(&pair), fast, nullptr},
    {"one", frame::entry_point(&one), METH_O, nullptr},
    {"varkw", frame::entry_point(&varkw), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"method", frame::entry_point(&method), (frame::build::method_convention ? METH_METHOD : 0) | fast, nullptr},
    {"try_flags", frame::entry_point(&try_flags), METH_O, nullptr},
    {"lookup", frame::entry_point(&lookup), METH_O, nullptr},
    {"vectorcall", frame::entry_point(&vectorcall), fast, nullptr},
    {"read_x", frame::entry_point(&read_x), METH_O, nullptr},
    {"call", frame::entry_point(&call), fast, nullptr},
    {"call_self", frame::entry_point(&call_self), METH_O, nullptr},
    {"null_noargs", frame::entry_point(&null_noargs), METH_NOARGS, nullptr},
    {"null_fast", frame::entry_point(&null_fast), fast, nullptr},
    {"error_noargs", frame::entry_point(&error_noargs), METH_NOARGS, nullptr},
    {"error_fast", frame::entry_point(&error_fast), fast, nullptr},
    {"probe", frame::entry_point(&probe), METH_O, nullptr},
    {"import_", frame::entry_point(&import_), fast, nullptr},
    {"import_name", frame::entry_point(&import_name), fast, nullptr},
    {"import_dotted", frame::entry_point(&import_dotted), METH_O, nullptr},
    {"switches", frame::entry_point(&switches), METH_NOARGS, nullptr},
};

// What each function's code object says, in the order of `entries`.
constexpr std::size_t key_only[] = {slot::key};
constexpr std::size_t echo_locals[] = {slot::key, slot::tmp};
constexpr std::size_t pair_locals[] = {slot::a, slot::b};
constexpr int echo_lines[] = {21, 23};

constexpr frame::FunctionInfo functions[] = {
    {.name = slot::fn_noargs, .parameters = 0, .locals = {}, .line = 10, .statements = {}},
    {.name = slot::fn_echo, .parameters = 1, .locals = echo_locals, .line = echo_line,
     .statements = echo_lines},
    {.name = slot::fn_pair, .parameters = 2, .locals = pair_locals, .line = pair_line,
     .statements = {}},
    {.name = slot::fn_one, .parameters = 1, .locals = key_only, .line = 40, .statements = {}},
    {.name = slot::fn_varkw, .parameters = 0, .locals = {}, .line = 50, .statements = {}},
    {.name = slot::fn_method, .parameters = 0, .locals = {}, .line = 60, .statements = {}},
    {.name = slot::fn_try_flags, .parameters = 1, .locals = key_only, .line = 70, .statements = {}},
    {.name = slot::fn_lookup, .parameters = 1, .locals = key_only, .line = 80, .statements = {}},
    {.name = slot::fn_vectorcall, .parameters = 0, .locals = {}, .line = 85, .statements = {}},
    {.name = slot::fn_read_x, .parameters = 1, .locals = key_only, .line = 88, .statements = {}},
    {.name = slot::fn_call, .parameters = 0, .locals = {}, .line = 90, .statements = {}},
    {.name = slot::fn_call_self, .parameters = 1, .locals = key_only, .line = 100,
     .statements = {}},
    {.name = slot::fn_null_noargs, .parameters = 0, .locals = {}, .line = 110, .statements = {}},
    {.name = slot::fn_null_fast, .parameters = 0, .locals = {}, .line = 120, .statements = {}},
    {.name = slot::fn_error_noargs, .parameters = 0, .locals = {}, .line = 124, .statements = {}},
    {.name = slot::fn_error_fast, .parameters = 0, .locals = {}, .line = 126, .statements = {}},
    {.name = slot::fn_probe, .parameters = 1, .locals = key_only, .line = 130, .statements = {}},
    {.name = slot::fn_import, .parameters = 0, .locals = {}, .line = 140, .statements = {}},
    {.name = slot::fn_import_name, .parameters = 0, .locals = {}, .line = 150, .statements = {}},
    {.name = slot::fn_import_dotted, .parameters = 1, .locals = key_only, .line = 160,
     .statements = {}},
    {.name = slot::fn_switches, .parameters = 0, .locals = {}, .line = 170, .statements = {}},
};
static_assert(std::size(functions) == std::size(entries));

// Defined with the function type as its defining class, and only where the convention exists.
constexpr std::size_t method_index = 5;

int body(frame::ModuleState& s) {
    if (!(probe_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&probe_type) < 0)
        return frame::fail_at(s, 1);
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        if (i == method_index && !frame::build::method_convention) continue;
        PyTypeObject* defining_class = i == method_index ? &frame::function_type : nullptr;
        if (frame::define(s, entries[i], functions[i], defining_class) < 0)
            return frame::fail_at(s, functions[i].line);
    }
    return 0;
}

constexpr frame::ModuleInfo info = frame::describe<"frametest", dotted>({
    .init_line = 1,
    .constants = korvane::frametest::constant_table,
    .test_name_slot = slot::test,
    .functions = functions,
    .body = body,
});

frame::Module module(info);

frame::ModuleState& state() { return *module.claimed_state(); }

}  // namespace

extern "C" KORVANE_EXPORT PyObject* PyInit_frametest() { return module.init(); }
