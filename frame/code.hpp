// Code objects of module functions: what introspection reads (parameters, local names, file
// and lines). Whatever executes one gets an exception.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "constants.hpp"
#include "ref.hpp"

namespace frame {

// What a module function's code object says, by constant slots and lines.
struct FunctionInfo {
    std::size_t name;                     // its name
    int parameters;                       // how many of `locals` are parameters
    std::span<const std::size_t> locals;  // its local names, parameters first
    int line;                             // the line of its `def`
    std::span<const int> statements;      // the lines of its body's statements, in order
};

// The code object of an optimised function with fresh locals and no docstring, its parameters
// positional-or-keyword. Its byte code raises TypeError, naming `module_name` and the function,
// whoever runs it; its instructions are on the `def` line, and from 3.12 one more code unit
// (an unreachable NOP) stands on each statement's line.
Ref make_code(const FunctionInfo& function, const Constants& constants, PyObject* filename,
              PyObject* module_name);

}  // namespace frame
