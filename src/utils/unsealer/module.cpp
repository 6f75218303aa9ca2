// korvane.src.utils.unsealer: opens the sealed data set and parses it into a DataFrame.
//
// It runs what module.py beside it says, statement for statement, and reports each statement
// at its line there (`module_lines`, `decrypt_lines` and `get_lines` below, which the tests
// check against module.py). Its body then binds `__test__`, as each module of the frame does: an
// empty dict where doctest looks for a module's extra tests, of which it has none.
#include <array>
#include <bit>

#include "args.hpp"
#include "call.hpp"
#include "function.hpp"
#include "imports.hpp"
#include "lookup.hpp"
#include "module.hpp"
#include "platform.hpp"
#include "unsealer_constants.hpp"

namespace {

namespace slot = korvane::unsealer::slot;
using frame::Ref;

constexpr frame::build::FixedString dotted = "korvane.src.utils.unsealer";

// The functions' names, and those of their traceback entries.
constexpr frame::build::FixedString decrypt_name = "decrypt_txt_to_df";
constexpr frame::build::FixedString get_name = "get_population_density";
constexpr const char* decrypt_where = frame::build::qualified_name_of<dotted, decrypt_name>.c_str();
constexpr const char* get_where = frame::build::qualified_name_of<dotted, get_name>.c_str();

// Where the statements stand in the Python module: tracebacks report these lines, and each
// function's code object lists those of its body, which are therefore in order.
constexpr struct {
    int import_pandas = 1, import_fernet = 2, import_data = 4, def_decrypt = 6, def_get = 18;
} module_lines;
constexpr struct {
    int cipher = 7, decrypted_data = 11, string_io = 13, df = 14, return_df = 16;
} decrypt_lines;
constexpr struct {
    int key = 20, return_df = 21;
} get_lines;

// The functions, as their code objects describe them. A body's lines are every field of its
// struct of lines, which the casts check.

constexpr std::size_t decrypt_locals[] = {slot::key, slot::cipher, slot::decrypted_data,
                                          slot::StringIO, slot::df};
constexpr auto decrypt_statements = std::bit_cast<std::array<int, 5>>(decrypt_lines);

constexpr std::size_t get_locals[] = {slot::key};
constexpr auto get_statements = std::bit_cast<std::array<int, 2>>(get_lines);

constexpr frame::FunctionInfo functions[] = {
    {.name = slot::decrypt_txt_to_df,
     .parameters = 1,
     .locals = decrypt_locals,
     .line = module_lines.def_decrypt,
     .statements = decrypt_statements},
    {.name = slot::get_population_density,
     .parameters = 0,
     .locals = get_locals,
     .line = module_lines.def_get,
     .statements = get_statements},
};
const frame::FunctionInfo& decrypt_function = functions[0];
const frame::FunctionInfo& get_function = functions[1];

PyObject* decrypt_body(frame::ModuleState& s, PyObject* key) {
    // cipher = Fernet(key)
    Ref fernet = frame::lookup_global(s, slot::Fernet);
    if (!fernet) return frame::fail(s, decrypt_where, decrypt_lines.cipher);
    Ref cipher = frame::call(s, fernet.get(), {key});
    if (!cipher) return frame::fail(s, decrypt_where, decrypt_lines.cipher);

    // decrypted_data = cipher.decrypt(data)
    Ref decrypted_data = frame::call_method(s, cipher.get(), slot::decrypt, [&s] {
        return frame::lookup_global(s, slot::data);
    });
    if (!decrypted_data) return frame::fail(s, decrypt_where, decrypt_lines.decrypted_data);

    // from io import StringIO
    Ref string_io = frame::from_import(s, slot::io, slot::io_from_list);
    if (!string_io) return frame::fail(s, decrypt_where, decrypt_lines.string_io);

    // df = pd.read_csv(StringIO(decrypted_data.decode())); the plaintext bytes and the text are
    // each let go as soon as the next step has what it needs.
    Ref pandas_module = frame::lookup_global(s, slot::pd);
    if (!pandas_module) return frame::fail(s, decrypt_where, decrypt_lines.df);
    Ref reader = frame::attribute(s, pandas_module.get(), slot::read_csv);
    if (!reader) return frame::fail(s, decrypt_where, decrypt_lines.df);
    Ref text = frame::call_method(s, decrypted_data.get(), slot::decode);
    if (!text) return frame::fail(s, decrypt_where, decrypt_lines.df);
    decrypted_data.reset();
    Ref stream = frame::call(s, string_io.get(), {text.get()});
    if (!stream) return frame::fail(s, decrypt_where, decrypt_lines.df);
    text.reset();
    Ref df = frame::call(s, reader.get(), {stream.get()});
    if (!df) return frame::fail(s, decrypt_where, decrypt_lines.df);

    // return df
    return df.release();
}

// def decrypt_txt_to_df(key): argument errors are reported at the def.
PyObject* decrypt_txt_to_df_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    frame::ModuleState& s = frame::state_of(self);
    PyObject* const names[] = {s.constant(slot::key)};
    PyObject* key_value = nullptr;
    if (frame::bind_arguments(decrypt_name.c_str(), names, args, nargs, kwnames,
                              {&key_value, 1}) < 0)
        return frame::fail(s, decrypt_where, module_lines.def_decrypt);
    return decrypt_body(s, key_value);
}

PyObject* get_population_density_entry(PyObject* self, PyObject*) {
    frame::ModuleState& s = frame::state_of(self);

    // key = <the embedded key>; a constant, which cannot fail.
    PyObject* embedded = s.constant(slot::embedded_key);

    // return decrypt_txt_to_df(key)
    Ref decrypt = frame::lookup_global(s, slot::decrypt_txt_to_df);
    if (!decrypt) return frame::fail(s, get_where, get_lines.return_df);
    Ref df = frame::call(s, decrypt.get(), {embedded});
    if (!df) return frame::fail(s, get_where, get_lines.return_df);
    return df.release();
}

PyMethodDef decrypt_entry = {decrypt_name.c_str(), frame::entry_point(decrypt_txt_to_df_entry),
                             METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef get_entry = {get_name.c_str(), frame::entry_point(get_population_density_entry),
                         METH_NOARGS, nullptr};

// The module's statements, each reporting its own failure.
int body(frame::ModuleState& s) {
    // import pandas as pd
    Ref pandas_module = frame::import_dotted(s, s.constant(slot::pandas));
    if (!pandas_module || s.set_global(slot::pd, pandas_module.get()) < 0)
        return frame::fail_at(s, module_lines.import_pandas);

    // from cryptography.fernet import Fernet
    Ref fernet = frame::from_import(s, slot::cryptography_fernet, slot::fernet_from_list);
    if (!fernet || s.set_global(slot::Fernet, fernet.get()) < 0)
        return frame::fail_at(s, module_lines.import_fernet);

    // from .sealedset import data
    Ref token = frame::from_import_relative(s, slot::sealedset, slot::data_from_list,
                                            slot::sealedset_absolute);
    if (!token || s.set_global(slot::data, token.get()) < 0)
        return frame::fail_at(s, module_lines.import_data);

    // def decrypt_txt_to_df(key)
    if (frame::define(s, decrypt_entry, decrypt_function) < 0)
        return frame::fail_at(s, module_lines.def_decrypt);

    // def get_population_density()
    if (frame::define(s, get_entry, get_function) < 0) return frame::fail_at(s, module_lines.def_get);
    return 0;
}

// A failure outside the statements (the module's set-up) is reported at its first line.
constexpr frame::ModuleInfo info = frame::describe<"unsealer", dotted>({
    .init_line = module_lines.import_pandas,
    .constants = korvane::unsealer::constant_table,
    .test_name_slot = slot::test,
    .functions = functions,
    .body = body,
});

frame::Module module(info);

}  // namespace

extern "C" KORVANE_EXPORT PyObject* PyInit_unsealer() { return module.init(); }
