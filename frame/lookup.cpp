#include "lookup.hpp"

namespace frame {

Ref lookup_builtin(const ModuleState& state, std::size_t name_slot) {
    PyObject* name = state.constant(name_slot);
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(state.builtins.get(), name, &value) == 0)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref::steal(value);
}

Ref lookup_global_slow(ModuleState& state, std::size_t name_slot) {
    PyObject* dict = state.dict;
    Ref value;
    const int found = compat::dict_get(dict, state.constant(name_slot), state.hash(name_slot), value);
    if (found < 0) return {};
    // The dict holds the value while its version stands, so the cache borrows it.
    if constexpr (build::global_lookup_cache)
        state.lookups[name_slot] = {compat::dict_version(dict), value.get()};
    if (found) return value;
    return lookup_builtin(state, name_slot);
}

}  // namespace frame
