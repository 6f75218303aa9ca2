// A program that embeds the interpreter and starts it several times over, importing and calling
// the unsealer in each run: what a module keeps across runs must not outlive the run it came from.
//
// embed SITE [RUNS]: SITE is the directory the installed package is in.

#include <Python.h>

#include <cstdio>
#include <cstdlib>

namespace {

// One run. pandas and cryptography are stand-ins: neither can be initialised twice in a process.
constexpr const char run_code[] = R"(
import sys, types
sys.path.insert(0, SITE)
PLAIN = b"a,b\n1,2\n"

class Cipher:
    def __init__(self, key):
        if not isinstance(key, bytes):
            raise TypeError("key")
    def decrypt(self, token):
        return PLAIN

fernet = types.ModuleType("cryptography.fernet")
fernet.Fernet = Cipher
cryptography = types.ModuleType("cryptography")
cryptography.fernet = fernet
pandas = types.ModuleType("pandas")
pandas.read_csv = lambda stream: stream.getvalue()
sys.modules.update({"pandas": pandas, "cryptography": cryptography,
                    "cryptography.fernet": fernet})

from korvane.src.utils import sealedset, unsealer
for _ in range(3):
    assert unsealer.get_population_density() == PLAIN.decode()
    assert unsealer.decrypt_txt_to_df(b"key") == PLAIN.decode()
    try:
        unsealer.decrypt_txt_to_df()
    except TypeError as error:
        assert "decrypt_txt_to_df" in str(error), error
    else:
        raise AssertionError("no TypeError")
get = unsealer.get_population_density
assert type(get).__name__ == "korvane_function"
assert (get.__name__, get.__qualname__, get.__module__) == (
    "get_population_density", "get_population_density", "korvane.src.utils.unsealer")
assert repr(get).startswith("<function get_population_density at ")
assert isinstance(sealedset.data, bytes) and sealedset.data
)";

bool run(const char* site) {
    Py_InitializeEx(0);
    bool ok = false;
    if (PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"))) {
        PyObject* path = PyUnicode_DecodeFSDefault(site);
        if (path && PyDict_SetItemString(globals, "SITE", path) == 0) {
            PyObject* result = PyRun_String(run_code, Py_file_input, globals, globals);
            ok = result != nullptr;
            Py_XDECREF(result);
        }
        Py_XDECREF(path);
    }
    if (!ok) PyErr_Print();
    return Py_FinalizeEx() == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SITE [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    for (int i = 1; i <= runs; ++i) {
        if (!run(argv[1])) {
            std::fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
    }
    std::printf("%d runs\n", runs);
    return 0;
}
