// Traceback entries for failures inside a module: the function, the module's file and a line.
#pragma once

#include <Python.h>

#include <cstddef>

#include "array.hpp"
#include "ref.hpp"

namespace frame {

// Code objects made for earlier entries, so a repeated failure makes no new ones.
class TracebackCache {
public:
    static constexpr std::size_t growth = 64;

    // A new reference to the code object for (function, line), made on first use.
    Ref code_for(const char* file_name, const char* function, int line);

private:
    struct Entry {
        const char* function;  // static storage: compared by address
        int line;
        Ref code;
    };
    Array<Entry> entries_;
};

struct ModuleState;

// Appends an entry to the traceback of the exception being raised. When the entry itself
// cannot be made, that failure replaces the exception.
void add_traceback(ModuleState& state, const char* function, int line);

// What a failing statement of module code returns once its traceback entry is made: the null
// result of a function's entry point, or the -1 of the module's execution.
struct Failure {
    operator PyObject*() const noexcept { return nullptr; }
    operator int() const noexcept { return -1; }
};

// How module code reports a failing statement, in a function or in the module's body alike:
// its traceback entry at `line` of `function`, then the failure for the caller to return.
inline Failure fail(ModuleState& state, const char* function, int line) {
    add_traceback(state, function, line);
    return {};
}

}  // namespace frame
