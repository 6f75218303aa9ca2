// korvane.src.utils.sealedset: the data set as one sealed token, bound to `data`, as
// module.py beside it says, at the line it says.
#include "module.hpp"
#include "platform.hpp"
#include "sealedset_constants.hpp"

namespace {

namespace slot = korvane::sealedset::slot;

// The line of the module's one statement, which tracebacks report.
constexpr struct {
    int data = 3;
} lines;

// The module's statements, each reporting its own failure.
int body(frame::ModuleState& s) {
    // data = <the token>
    if (s.set_global(slot::data, s.constant(slot::token)) < 0) return frame::fail_at(s, lines.data);
    return 0;
}

// The module has no functions. A failure outside its one statement is reported there too.
constexpr frame::ModuleInfo info = frame::describe<"sealedset", "korvane.src.utils.sealedset">({
    .init_line = lines.data,
    .constants = korvane::sealedset::constant_table,
    .test_name_slot = slot::test,
    .body = body,
});

frame::Module module(info);

}  // namespace

extern "C" KORVANE_EXPORT PyObject* PyInit_sealedset() { return module.init(); }
