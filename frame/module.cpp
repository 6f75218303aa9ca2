// The create and execute slots, and the life of what a module's import makes.
//
// Who owns what, and when it ends:
//
// - The claim. A module belongs to one interpreter at a time, its claimant: the first that
//   creates or executes it. The claim is a capsule in the claimant's own dict
//   (PyInterpreterState_GetDict), which owns a Claim: the module object from the start of an
//   execution, and that execution's state. The process-wide Module records only which
//   interpreter is the claimant and where its Claim is, and only the claimant reads the Claim.
// - The claim ends when the claimant ends: an ending interpreter clears its dict, and the
//   capsule's destructor lets go of the module and the state there, while they can still be
//   released, and forgets the function type's readiness, which that interpreter made (what the
//   readiness made is left to the interpreter's end: function.cpp says why). Another
//   interpreter, or one initialised after the runtime was finalised (whose identifier may be
//   the same), then claims the module afresh. Nothing runs at exit, and nothing of an ended
//   interpreter is touched after it ended.
// - A failed execution lets go of its module and its state, so that the import system may try
//   again with a new module object, which gets a new state. The claim ends with it unless a
//   function was made (the function type is ready): a function that outlives the import holds
//   its state and belongs to its interpreter, which then keeps the claim while it lives, so
//   that no other interpreter is handed a type readied in this one.
// - A state (state.hpp) is held by its claim and by every function object made from it, and
//   lives as long as the longest of them. The caches of global reads, of traceback code
//   objects and of the frame's own names are the state's, and go with it.
#include "module.hpp"

#include <new>
#include <type_traits>
#include <utility>

#include "build.hpp"
#include "compat.hpp"
#include "message.hpp"

namespace frame {

// What the claimant holds of a module; owned by the capsule in the claimant's dict.
struct Claim {
    Module& owner;
    Ref module;      // the module of the current execution, from its start until it fails
    StateRef state;  // that execution's state

    static constexpr const char* capsule_name = "korvane module claim";
    // The capsule's destructor: the claim ends.
    static void end(PyObject* capsule) noexcept;
    void release() noexcept;
};

// The claims of modules: made by the first create or execute in an interpreter, ended by the
// capsule that owns each.
struct Claims {
    // The current interpreter's claim on `module`, made if no interpreter holds one; null with
    // the exception set when another interpreter holds it or the claim cannot be made.
    static Claim* of_current(Module& module);
    // Ends the current interpreter's claim after a failed execution: see above.
    static void end_after_failure(Module& module) noexcept;

private:
    static Claim* make(Module& module, PyInterpreterState* interpreter);
    // Takes the current interpreter's claim capsule out of its dict, which ends the claim;
    // false, with nothing changed and no exception set, where that cannot be done.
    static bool remove(const Module& module) noexcept;
    // The key of a module's claim in the claimant's dict: the dotted name and the address of
    // the module, which tells two builds of one module apart.
    static Ref key(const Module& module) {
        return Ref::steal(PyUnicode_FromFormat("%s claim at %p", module.info().dotted_name,
                                               static_cast<const void*>(&module)));
    }
};

namespace {

static_assert(std::is_standard_layout_v<Module>);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// The running interpreter's major and minor version.
struct Version {
    int major = 0;
    int minor = 0;
};

Version runtime_version() {
    if (const std::uint32_t hex = compat::runtime_version_hex())
        return {static_cast<int>((hex >> 24) & 0xFF), static_cast<int>((hex >> 16) & 0xFF)};
    // Older interpreters: the leading "3.11.7" of the version string.
    int parts[4] = {};
    const char* p = Py_GetVersion();
    for (int i = 0; i < 4 && *p >= '0' && *p <= '9'; ++i) {
        for (; *p >= '0' && *p <= '9'; ++p) parts[i] = parts[i] * 10 + (*p - '0');
        if (*p != '.') break;
        ++p;
    }
    return {parts[0], parts[1]};
}

int check_version(const ModuleInfo& info) {
    const Version running = runtime_version();
    if (running.major == build::python_major && running.minor == build::python_minor) return 0;
    Message<200> message;
    message << "compile time Python version " << build::python_major << "." << build::python_minor
            << " of module '" << first_bytes(info.dotted_name, 100)
            << "' does not match runtime version " << running.major << "." << running.minor;
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1);
}

// Copies spec.<attr> into the module dict as `key`; a missing attribute is skipped.
int copy_spec_attr(PyObject* spec, PyObject* dict, const char* attr, const char* key,
                   bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, key, value.get());
}

PyObject* create(PyObject* spec, PyModuleDef* def) {
    Claim* claim = Claims::of_current(Module::of(def));
    if (!claim) return nullptr;
    if (claim->module) return claim->module.new_ref();

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (copy_spec_attr(spec, dict, "loader", "__loader__", false) < 0 ||
        copy_spec_attr(spec, dict, "origin", "__file__", false) < 0 ||
        copy_spec_attr(spec, dict, "parent", "__package__", false) < 0 ||
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", true) < 0)
        return nullptr;
    return module.release();
}

// Enters the module in sys.modules under its dotted name unless something is there already.
// Returns 1 when it made the entry, 0 when it left one alone, -1 on failure.
int register_module(PyObject* module, const ModuleState& state) {
    PyObject* modules = compat::module_dict();
    if (!modules) return -1;
    const int present = PySequence_Contains(modules, state.name.get());
    if (present != 0) return present < 0 ? -1 : 0;
    return PyObject_SetItem(modules, state.name.get(), module) < 0 ? -1 : 1;
}

// Takes back a sys.modules entry that this execution made for a module that then failed.
void unregister_module(PyObject* module, const ModuleState& state) {
    compat::PendingError pending;
    PyObject* modules = compat::module_dict();
    if (PyObject* entry = modules ? PyDict_GetItemString(modules, state.info->dotted_name) : nullptr;
        entry && entry == module)
        PyDict_DelItemString(modules, state.info->dotted_name);
    PyErr_Clear();
    pending.restore();
}

// Readies the state for the module's statements: its dict and builtins, the version check, the
// shared objects and the constant table. A failure here gets no traceback entry: no statement
// of the module has run.
int prepare_state(PyObject* module, ModuleState& state) {
    const ModuleInfo& info = *state.info;
    state.dict = PyModule_GetDict(module);
    state.builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!state.builtins || PyObject_SetAttrString(module, "__builtins__", state.builtins.get()) < 0)
        return -1;
    if (check_version(info) < 0) return -1;
    state.empty_tuple = Ref::steal(PyTuple_New(0));
    state.name = Ref::steal(PyUnicode_InternFromString(info.dotted_name));
    state.file_name = Ref::steal(PyUnicode_FromString(info.file_name));
    FrameNames& names = state.names;
    names.dunder_name = Ref::steal(PyUnicode_InternFromString("__name__"));
    names.dot = Ref::steal(PyUnicode_FromString("."));
    names.dunder_spec = Ref::steal(PyUnicode_InternFromString("__spec__"));
    names.initializing = Ref::steal(PyUnicode_InternFromString("_initializing"));
    if (!state.empty_tuple || !state.name || !state.file_name || !names.dunder_name ||
        !names.dot || !names.dunder_spec || !names.initializing)
        return -1;
    if (create_constants(*info.constants, state.constants) < 0) return -1;
    if (build::global_lookup_cache && !state.lookups.resize(state.constants.objects.size())) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// Registers the module and runs its statements. Every failure from here on has an "init"
// traceback entry: the body's statements report their own lines, what runs outside them the
// module's first line. `registered` says whether the registration is to be undone.
int run_body(PyObject* module, ModuleState& state, bool& registered) {
    const ModuleInfo& info = *state.info;
    const int made = register_module(module, state);
    if (made < 0) return fail_at(state, info.init_line);
    registered = made == 1;
    if (info.prepare_functions && info.prepare_functions(state) < 0)
        return fail_at(state, info.init_line);
    if (info.body(state) < 0) return -1;
    Ref test = Ref::steal(PyDict_New());
    if (!test || state.set_global(info.test_name_slot, test.get()) < 0)
        return fail_at(state, info.init_line);
    return 0;
}

// One execution of `module`, whose claim holds it and `state` while it runs.
int run(PyObject* module, ModuleState& state) {
    bool registered = false;
    if (prepare_state(module, state) == 0 && run_body(module, state, registered) == 0) return 0;
    if (registered) unregister_module(module, state);
    return -1;
}

int execute(PyObject* module) {
    Module& self = Module::of(PyModule_GetDef(module));
    Claim* claim = Claims::of_current(self);
    if (!claim) return -1;
    if (claim->module) {
        if (claim->module.get() == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     self.info().name);
        return -1;
    }
    claim->module = Ref::borrow(module);
    claim->state = StateRef::adopt(ModuleState::make(self.info()));
    if (claim->state && run(module, *claim->state) == 0) return 0;
    Claims::end_after_failure(self);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&execute)},
    {0, nullptr},
};

}  // namespace

Claim* Claims::of_current(Module& module) {
    PyInterpreterState* interpreter = compat::current_interpreter();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1) return nullptr;
    std::int64_t claimant = -1;
    if (module.claimant_.compare_exchange_strong(claimant, id)) return make(module, interpreter);
    if (claimant != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // Code that runs while the claim ends (a finalizer) cannot import the module again.
    if (!module.claim_)
        PyErr_Format(PyExc_ImportError, "cannot import %s while its interpreter lets go of it",
                     module.info().dotted_name);
    return module.claim_;
}

Claim* Claims::make(Module& module, PyInterpreterState* interpreter) {
    void* memory = PyMem_RawMalloc(sizeof(Claim));
    if (!memory) {
        module.claimant_.store(-1);
        PyErr_NoMemory();
        return nullptr;
    }
    // Recorded first: making the capsule can run a collection, and its finalizers Python code.
    module.claim_ = new (memory) Claim{module, {}, {}};
    Ref capsule = Ref::steal(PyCapsule_New(module.claim_, Claim::capsule_name, Claim::end));
    if (!capsule) {
        module.claim_->release();
        return nullptr;
    }
    // From here the capsule owns the claim: letting go of it on failure ends the claim.
    PyObject* dict = PyInterpreterState_GetDict(interpreter);
    Ref key = Claims::key(module);
    if (!dict && !PyErr_Occurred())
        PyErr_SetString(PyExc_ImportError, "this interpreter has no dict to hold the module");
    if (!dict || !key || PyDict_SetItem(dict, key.get(), capsule.get()) < 0) return nullptr;
    return module.claim_;
}

void Claims::end_after_failure(Module& module) noexcept {
    compat::PendingError pending;
    const ModuleInfo& info = module.info();
    const bool functions_made = info.functions_ready && info.functions_ready();
    // Taking the capsule out of the dict ends the claim (Claim::end). Where a function was
    // made, or where even that fails, the interpreter keeps the claim, emptied, while it lives.
    if (functions_made || !remove(module)) {
        // Taken out of the claim before they go, so that code their release runs (a finalizer
        // that imports the module) finds the claim empty, as a new import would.
        const Ref failed = std::move(module.claim_->module);
        const StateRef state = std::move(module.claim_->state);
    }
    pending.restore();
}

bool Claims::remove(const Module& module) noexcept {
    PyObject* dict = PyInterpreterState_GetDict(compat::current_interpreter());
    Ref key = Claims::key(module);
    if (dict && key && PyDict_DelItem(dict, key.get()) == 0) return true;
    PyErr_Clear();
    return false;
}

void Claim::end(PyObject* capsule) noexcept {
    if (auto* claim = static_cast<Claim*>(PyCapsule_GetPointer(capsule, capsule_name)))
        claim->release();
}

// Ends the claim: the function type's readiness first, which only this interpreter may touch
// while it holds the claim, then the module and the state, and last the record, after which
// another interpreter may claim the module. Until then, code that the release runs cannot make
// a claim in an interpreter that is ending (of_current).
void Claim::release() noexcept {
    Module& module = owner;
    const ModuleInfo& info = module.info();
    if (info.forget_functions) info.forget_functions();
    module.claim_ = nullptr;
    this->~Claim();
    PyMem_RawFree(this);
    module.claimant_.store(-1);
}

ModuleState* ModuleState::make(const ModuleInfo& info) noexcept {
    void* memory = PyMem_RawMalloc(sizeof(ModuleState));
    if (!memory) {
        PyErr_NoMemory();
        return nullptr;
    }
    return new (memory) ModuleState(info);
}

void ModuleState::release() noexcept {
    if (--holders_ > 0) return;
    this->~ModuleState();
    PyMem_RawFree(this);
}

ModuleState* Module::claimed_state() const noexcept { return claim_ ? claim_->state.get() : nullptr; }

Module::Module(const ModuleInfo& info) noexcept
    : def_{PyModuleDef_HEAD_INIT, info.name, nullptr, 0, nullptr, slots, nullptr, nullptr,
           nullptr},
      info_(&info) {}

}  // namespace frame
