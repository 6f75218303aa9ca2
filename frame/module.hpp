// What a module describes, and the one implementation of the create and execute slots that
// runs any such description.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "array.hpp"
#include "build.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "ref.hpp"
#include "traceback.hpp"

namespace frame {

struct ModuleState;

// Counts the times a module state of this library was dropped: names that the frame keeps on
// the side (imports.cpp) are made again when it moves.
inline unsigned state_generation = 0;

struct ModuleInfo {
    const char* name;         // "sealedset"
    const char* dotted_name;  // "korvane.src.utils.sealedset"
    const char* file_name;    // the traceback and code object file name
    const char* init_name;    // the traceback function name of a failing execution
    int init_line;            // the line of a failure outside any body statement
    const ConstantTable* constants;
    std::size_t test_name_slot;  // the constant "__test__"
    // The module's functions; their code objects are made once, before the body first runs.
    std::span<const FunctionInfo> functions;
    // Readies the function type and makes the code objects; null for a module without
    // functions, whose library then carries no function machinery.
    int (*prepare_functions)(ModuleState&);
    // Forgets the function type's readiness along with a state of an ended interpreter; null
    // where prepare_functions is.
    void (*forget_functions)() noexcept;
    // Runs the module's statements; a failing one reports itself (fail_at) and returns -1.
    int (*body)(ModuleState&);
};

// Process-wide: bound to one interpreter, filled by the slots, never torn down. Every Ref is
// the state's own reference. When the runtime is finalised the state is forgotten (module.cpp),
// so that an interpreter initialised afterwards, which has the same identifier, claims it anew.
struct ModuleState {
    const ModuleInfo* info = nullptr;
    ModuleState* next_in_library = nullptr;  // the library's states, for forgetting them
    std::int64_t interpreter_id = -1;
    Ref module;
    Ref dict;
    Ref builtins;
    Ref empty_tuple;
    Ref empty_bytes;
    Ref empty_str;
    Ref name;          // info->dotted_name, interned: the __module__ of the module's functions
    Ref file_name;     // info->file_name as a str
    Constants constants;
    Array<Ref> codes;  // the code objects of info->functions, in order
    TracebackCache tracebacks;

    // Drops everything the claiming interpreter owns and ends its claim. `release` false leaves
    // the references unreleased: the objects belonged to an interpreter that has ended.
    void drop(bool release) noexcept;

    [[nodiscard]] PyObject* constant(std::size_t slot) const noexcept { return constants[slot]; }
    [[nodiscard]] Py_hash_t hash(std::size_t slot) const noexcept { return constants.hashes[slot]; }
    // Binds a module global; -1 with the exception set on failure.
    int set_global(std::size_t name_slot, PyObject* value) const {
        return PyDict_SetItem(dict.get(), constant(name_slot), value);
    }
};

// Readies the function type and makes the code objects of the module's functions (function.cpp).
int prepare_functions(ModuleState& state);
// Marks the function type unready without touching what its readiness made: those objects went
// with the interpreter that made them (function.cpp).
void forget_function_type() noexcept;

// How a module's body reports a failing statement: its "init" traceback entry at `line`.
inline Failure fail_at(ModuleState& state, int line) {
    return fail(state, state.info->init_name, line);
}

// `def name(...)` in a module body: a function object for `entry`, described by `function` (one
// of the module's), bound to the global of its name. -1 with the exception set on failure.
int define(const ModuleState& state, PyMethodDef& entry, const FunctionInfo& function,
           PyTypeObject* defining_class = nullptr);

// What a module describes besides the names that follow from its dotted one.
struct ModuleParts {
    int init_line;
    const ConstantTable& constants;
    std::size_t test_name_slot;
    std::span<const FunctionInfo> functions = {};
    int (*body)(ModuleState&);
};

// A module's description with the names derived from its dotted name.
template <build::FixedString Name, build::FixedString Dotted>
constexpr ModuleInfo describe(const ModuleParts& parts) {
    return {.name = Name.c_str(),
            .dotted_name = Dotted.c_str(),
            .file_name = build::file_name_of<Dotted>.c_str(),
            .init_name = build::init_name_of<Dotted>.c_str(),
            .init_line = parts.init_line,
            .constants = &parts.constants,
            .test_name_slot = parts.test_name_slot,
            .functions = parts.functions,
            .prepare_functions = parts.functions.empty() ? nullptr : prepare_functions,
            .forget_functions = parts.functions.empty() ? nullptr : forget_function_type,
            .body = parts.body};
}

// One extension module: its definition as the interpreter sees it, and its state.
class Module {
public:
    explicit Module(const ModuleInfo& info);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The body of PyInit_<name>.
    PyObject* init() { return PyModuleDef_Init(&def_); }
    ModuleState& state() { return *state_; }

    static Module& of(PyModuleDef* def) { return *reinterpret_cast<Module*>(def); }

private:
    PyModuleDef def_;  // first, so that the slots can find the module from its definition
    Immortal<ModuleState> state_;
};

}  // namespace frame
