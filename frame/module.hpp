// What a module describes, and the one implementation of the create and execute slots that
// runs any such description.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "array.hpp"
#include "build.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "traceback.hpp"

namespace frame {

struct ModuleInfo {
    const char* name;         // "sealedset"
    const char* dotted_name;  // "korvane.src.utils.sealedset"
    const char* file_name;    // the traceback and code object file name
    const char* init_name;    // the traceback function name of a failing execution
    int init_line;            // the line of a failure outside any body statement
    const ConstantTable* constants;
    std::size_t test_name_slot;  // the constant "__test__"
    // The module's functions; their code objects are made with each state, before the body
    // runs. A library defines functions in one of its modules at most: they share its type.
    std::span<const FunctionInfo> functions;
    // Makes the code objects of the functions; null for a module without functions, whose
    // library then carries no function machinery.
    int (*prepare_functions)(ModuleState&);
    // Whether the function type is ready, and the forgetting of that readiness when the
    // interpreter that readied it ends; null where prepare_functions is.
    bool (*functions_ready)() noexcept;
    void (*forget_functions)() noexcept;
    // Runs the module's statements; a failing one reports itself (fail_at) and returns -1.
    int (*body)(ModuleState&);
};

// Makes the code objects of the module's functions (function.cpp).
int prepare_functions(ModuleState& state);
// Whether the function type is ready, and its readiness forgotten (function.cpp).
bool function_type_ready() noexcept;
void forget_function_type() noexcept;

// How a module's body reports a failing statement: its "init" traceback entry at `line`.
inline Failure fail_at(ModuleState& state, int line) {
    return fail(state, state.info->init_name, line);
}

// `def name(...)` in a module body: a function object for `entry`, described by `function` (one
// of the module's), bound to the global of its name. -1 with the exception set on failure.
int define(ModuleState& state, PyMethodDef& entry, const FunctionInfo& function,
           PyTypeObject* defining_class = nullptr);

// What a module describes besides the names that follow from its dotted name.
struct ModuleSource {
    int init_line;
    const ConstantTable& constants;
    std::size_t test_name_slot;
    std::span<const FunctionInfo> functions = {};
    int (*body)(ModuleState&);
};

// A module's description with the names derived from its dotted name.
template <build::FixedString Name, build::FixedString Dotted>
constexpr ModuleInfo describe(const ModuleSource& source) {
    const bool has_functions = !source.functions.empty();
    return {.name = Name.c_str(),
            .dotted_name = Dotted.c_str(),
            .file_name = build::file_name_of<Dotted>.c_str(),
            .init_name = build::init_name_of<Dotted>.c_str(),
            .init_line = source.init_line,
            .constants = &source.constants,
            .test_name_slot = source.test_name_slot,
            .functions = source.functions,
            .prepare_functions = has_functions ? prepare_functions : nullptr,
            .functions_ready = has_functions ? function_type_ready : nullptr,
            .forget_functions = has_functions ? forget_function_type : nullptr,
            .body = source.body};
}

struct Claim;

// One extension module: its definition as the interpreter sees it, and the record of which
// interpreter holds it (module.cpp says who owns what, and when it ends).
class Module {
public:
    explicit Module(const ModuleInfo& info) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The body of PyInit_<name>.
    PyObject* init() { return PyModuleDef_Init(&def_); }
    const ModuleInfo& info() const noexcept { return *info_; }
    // The state of the execution that the current claim holds, or null: for test-only module
    // code that has no function object at hand. Module functions use their own (state_of).
    ModuleState* claimed_state() const noexcept;

    static Module& of(PyModuleDef* def) { return *reinterpret_cast<Module*>(def); }

private:
    friend struct Claim;
    friend struct Claims;

    PyModuleDef def_;  // first, so that the slots can find the module from its definition
    const ModuleInfo* info_;
    // The identifier of the interpreter that holds the claim, -1 while none does. Atomic: an
    // interpreter with a GIL of its own may read it while another holds the claim.
    std::atomic<std::int64_t> claimant_{-1};
    // The claim itself, which only the claimant reads; owned by the claimant (module.cpp).
    Claim* claim_ = nullptr;
};

}  // namespace frame
