// How module code calls other objects: positional arguments only, the cheapest protocol the
// callee offers; and method calls, in the order each version evaluates them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>

#include "build.hpp"
#include "compat.hpp"
#include "module.hpp"
#include "ref.hpp"

namespace frame {

// What one level of recursion through our calls counts against the thread's recursion count
// (up to 3.13; 3.14 measures the stack itself). The interpreter sizes its limit by its own C
// recursion, about 150 to 170 bytes of stack a count; a level of ours (entry point, body,
// call) takes up to 650, so it counts as four, and a stack that holds the interpreter's own
// deepest recursion holds ours.
inline constexpr int recursion_units = 4;

// Runs `call` under the interpreter's recursion limit, as the interpreter enters its own C
// functions. While the thread is under the limit the count is kept here; at the limit the
// interpreter's own check decides, raising RecursionError or letting an error handler through.
template <class F>
PyObject* guarded(F&& call) {
    if constexpr (build::recursion_count_in_thread_state) {
        int& remaining = *compat::recursion_counter();
        if (remaining > recursion_units) {
            remaining -= recursion_units;
            PyObject* result = call();
            remaining += recursion_units;
            return result;
        }
        // The last levels: all but one count taken here, the last by the interpreter's check.
        constexpr int extra = recursion_units - 1;
        remaining -= extra;
        PyObject* result = nullptr;
        if (!Py_EnterRecursiveCall(" while calling a Python object")) {
            result = call();
            Py_LeaveRecursiveCall();
        }
        remaining += extra;
        return result;
    }
    // Up to 3.10 the depth counts up to the limit; the extra counts are added only well below
    // it, so that an error handler past the limit keeps the interpreter's own allowance.
    int* depth = compat::recursion_depth();
    const int extra = depth && *depth + recursion_units < Py_GetRecursionLimit() ? recursion_units - 1 : 0;
    if (depth) *depth += extra;
    PyObject* result = nullptr;
    if (!Py_EnterRecursiveCall(" while calling a Python object")) {
        result = call();
        Py_LeaveRecursiveCall();
    }
    if (depth) *depth -= extra;
    return result;
}

// Calls `callable` with `n` positional arguments: a bound method becomes its function with the
// instance in front; functions of this frame and builtins taking no or one argument are
// entered directly; then vectorcall; then tp_call with a tuple. Never keywords.
Ref call(const ModuleState& state, PyObject* callable, PyObject* const* args, std::size_t n);

inline Ref call(const ModuleState& state, PyObject* callable, std::initializer_list<PyObject*> args) {
    return call(state, callable, args.begin(), args.size());
}

// `obj.name(argument)`, `argument` being what evaluates the argument to a Ref (empty on
// failure). From 3.12 the argument comes first and the method is fetched and called in one
// step; up to 3.11 the method is fetched first, unbound where it is a function of the type, so
// that a failing fetch is reported before anything the argument raises.
template <class Argument>
Ref call_method(const ModuleState& state, PyObject* obj, std::size_t name_slot,
                Argument&& argument) {
    if constexpr (build::method_call_in_one_step) {
        const Ref value = argument();
        if (!value) return {};
        PyObject* args[] = {obj, value.get()};  // writable: see compat::call_method
        return compat::call_method(state.constant(name_slot), args, 2);
    } else {
        PyObject* self = nullptr;
        const Ref method = compat::get_method(obj, state.constant(name_slot), self);
        if (!method) return {};
        const Ref value = argument();
        if (!value) return {};
        if (self) return call(state, method.get(), {self, value.get()});
        return call(state, method.get(), {value.get()});
    }
}

// `obj.name()`, fetched and called in one step where the interpreter offers one.
inline Ref call_method(const ModuleState& state, PyObject* obj, std::size_t name_slot) {
    return compat::call_method(state.constant(name_slot), &obj, 1);
}

}  // namespace frame
