// Reads of module globals by module code: the module dict, then the builtins module.
#pragma once

#include <Python.h>

#include <cstddef>

#include "build.hpp"
#include "compat.hpp"
#include "module.hpp"
#include "ref.hpp"

namespace frame {

// The global `name_slot` names, looked up in builtins when the module dict lacks it;
// NameError when neither has it.
Ref lookup_builtin(const ModuleState& state, std::size_t name_slot);
// The dict lookup by the name's precomputed hash, refreshing the name's cache.
Ref lookup_global_slow(ModuleState& state, std::size_t name_slot);

// A new reference to the global, or null with the exception set. With an unchanged dict this
// costs a comparison and an incref (3.8 to 3.11, where the state caches each name's read).
inline Ref lookup_global(ModuleState& state, std::size_t name_slot) {
    if constexpr (build::global_lookup_cache) {
        const GlobalCache& cache = state.lookups[name_slot];
        if (compat::dict_version(state.dict) == cache.version) {
            if (cache.value) return Ref::borrow(cache.value);
            return lookup_builtin(state, name_slot);
        }
    }
    return lookup_global_slow(state, name_slot);
}

// `obj.name`, the name being the constant in `name_slot`: an attribute read of module code.
inline Ref attribute(const ModuleState& state, PyObject* obj, std::size_t name_slot) {
    return Ref::steal(PyObject_GetAttr(obj, state.constant(name_slot)));
}

}  // namespace frame
