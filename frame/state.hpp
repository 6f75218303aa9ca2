// What module code reads while it runs: one execution's objects, shared by its functions.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "array.hpp"
#include "constants.hpp"
#include "ref.hpp"
#include "traceback.hpp"

namespace frame {

struct ModuleInfo;

// One per global name of the module, in reads of module code (lookup.hpp). While the module
// dict's version tag is unchanged the cached result stands: the value (borrowed, since the dict
// holds it) or, when null, the name's absence from the dict. No dict has version 0, so a new
// cache is stale. Each state has its own, for its own dict: nothing else can match it.
struct GlobalCache {
    std::uint64_t version = 0;
    PyObject* value = nullptr;
};

// The names the frame's own import helpers read (imports.cpp), interned with the state.
struct FrameNames {
    Ref dunder_name;   // "__name__"
    Ref dot;           // "."
    Ref dunder_spec;   // "__spec__"
    Ref initializing;  // "_initializing"
};

// The objects of one execution of a module: made when the execution starts, filled before its
// first statement and never changed after, except for the caches.
//
// Who holds it: the claim whose execution made it (module.cpp), until that execution fails or
// its interpreter ends, and every function object made from it, for as long as that function
// lives. So a function kept from a failed import still works on what it was made with. The
// holders are counted here, under the lock of the one interpreter that made the state; the
// last to let go frees it, in that interpreter. A state holds nothing that can hold it back
// (no module, dict or function), so it is never part of a reference cycle.
struct ModuleState {
    const ModuleInfo* info;
    // The module dict, borrowed: every holder of the state also holds the dict, the claim
    // through the module object, a function as its globals.
    PyObject* dict = nullptr;
    Ref builtins;
    Ref empty_tuple;
    Ref name;       // the dotted name, interned: the __module__ of the module's functions
    Ref file_name;  // the traceback and code object file name, as a str
    FrameNames names;
    Constants constants;
    Array<Ref> codes;             // the code objects of info->functions, in order
    Array<GlobalCache> lookups;   // one per constant slot, where reads are cached
    TracebackCache tracebacks;

    // A new state for `info`, with one holder: the caller. Null, with MemoryError set, when
    // there is no memory for it.
    static ModuleState* make(const ModuleInfo& info) noexcept;
    void hold() noexcept { ++holders_; }
    // Lets go of one hold; the last frees the state and releases what it holds.
    void release() noexcept;

    [[nodiscard]] PyObject* constant(std::size_t slot) const noexcept { return constants[slot]; }
    [[nodiscard]] Py_hash_t hash(std::size_t slot) const noexcept { return constants.hashes[slot]; }
    // Binds a module global; -1 with the exception set on failure.
    int set_global(std::size_t name_slot, PyObject* value) const {
        return PyDict_SetItem(dict, constant(name_slot), value);
    }

private:
    explicit ModuleState(const ModuleInfo& info) noexcept : info(&info) {}
    Py_ssize_t holders_ = 1;
};

// Owns one hold on a state, as Ref owns one reference.
class StateRef {
public:
    StateRef() noexcept = default;
    // Takes over a hold the caller has (ModuleState::make's).
    static StateRef adopt(ModuleState* state) noexcept { return StateRef(state); }
    StateRef(StateRef&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    StateRef& operator=(StateRef&& other) noexcept {
        StateRef(std::move(other)).swap(*this);
        return *this;
    }
    StateRef(const StateRef&) = delete;
    StateRef& operator=(const StateRef&) = delete;
    ~StateRef() {
        if (state_) state_->release();
    }

    [[nodiscard]] ModuleState* get() const noexcept { return state_; }
    ModuleState& operator*() const noexcept { return *state_; }
    ModuleState* operator->() const noexcept { return state_; }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    void reset() noexcept { StateRef().swap(*this); }
    void swap(StateRef& other) noexcept { std::swap(state_, other.state_); }

private:
    explicit StateRef(ModuleState* state) noexcept : state_(state) {}
    ModuleState* state_ = nullptr;
};

}  // namespace frame
