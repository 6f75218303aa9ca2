#include "code.hpp"

#include <opcodes.hpp>

#include "array.hpp"
#include "build.hpp"
#include "compat.hpp"

namespace frame {
namespace {

using opcodes::Instruction;

static_assert(opcodes::major == PY_MAJOR_VERSION && opcodes::minor == PY_MINOR_VERSION,
              "opcodes.hpp was made by an interpreter of another release");
static_assert(opcodes::load_const.op >= 0 && opcodes::raise_varargs.op >= 0 &&
                  (opcodes::call.op >= 0 || opcodes::call_function.op >= 0),
              "the interpreter's byte code lacks an instruction the code objects need");

// The constants the byte code loads: co_consts[0] stays None, the "no docstring" of 3.8 to 3.13.
constexpr int exception_const = 1;
constexpr int message_const = 2;
// The most the byte code keeps on the stack: callable, NULL and message.
constexpr int stack_size = 3;

// Location entry kinds of the 3.11+ table format.
constexpr unsigned char entry_start = 0x80;
constexpr unsigned char no_columns = 13;
constexpr int max_units_per_entry = 8;

// Byte code built two bytes a code unit; running out of memory shows in `ok`.
struct Assembler {
    Array<char> bytes;
    bool ok = true;

    void emit(Instruction instruction, int arg = 0) {
        if (instruction.op < 0) return;  // not in this interpreter's byte code
        put(instruction.op, arg);
        for (int i = 0; i < instruction.caches; ++i) put(0, 0);
    }
    void put(int op, int arg) {
        if (bytes.size() + 2 > bytes.capacity() && !bytes.reserve(bytes.capacity() + 64)) ok = false;
        ok = ok && bytes.push_back(static_cast<char>(op)) && bytes.push_back(static_cast<char>(arg));
    }
    [[nodiscard]] int units() const { return static_cast<int>(bytes.size() / 2); }
};

// `raise TypeError(message)` with the class and the message as constants, so that neither the
// globals nor the builtins of whoever runs the code can change what it raises.
void emit_raise(Assembler& code) {
    using build::CallStack;
    using namespace opcodes;
    code.emit(resume);
    if constexpr (build::call_stack == CallStack::null_callable) code.emit(push_null);
    code.emit(load_const, exception_const);
    if constexpr (build::call_stack == CallStack::callable_null) code.emit(push_null);
    code.emit(load_const, message_const);
    code.emit(precall, 1);
    code.emit(call_function.op >= 0 ? call_function : call, 1);
    code.emit(raise_varargs, 1);
}

// Builds the table that maps code units to lines, in the format of the running version.
struct LineMap {
    Array<char> table;
    bool ok = true;
    int line;

    explicit LineMap(int first_line) : line(first_line) {}

    // `units` more code units on `next`.
    void add(int units, int next) {
        if (table.size() + 32 > table.capacity() && !table.reserve(table.capacity() + 64)) {
            ok = false;
            return;
        }
        if constexpr (build::line_table == build::LineTable::locations) {
            // A signed line delta: zig-zag, then six bits a byte, low bits first, 0x40 meaning
            // "more".
            const auto append_signed = [this](int delta) {
                // The magnitude in unsigned arithmetic, where negating INT_MIN is defined.
                const unsigned magnitude =
                    delta < 0 ? 0u - static_cast<unsigned>(delta) : static_cast<unsigned>(delta);
                unsigned value = magnitude << 1 | (delta < 0 ? 1u : 0u);
                for (; value >= 0x40; value >>= 6)
                    ok = ok && table.push_back(static_cast<char>((value & 0x3F) | 0x40));
                ok = ok && table.push_back(static_cast<char>(value));
            };
            for (; units > 0; units -= max_units_per_entry) {
                const int count = units < max_units_per_entry ? units : max_units_per_entry;
                ok = ok && table.push_back(static_cast<char>(entry_start | (no_columns << 3) | (count - 1)));
                append_signed(next - line);
                line = next;
            }
        } else if constexpr (build::line_table == build::LineTable::linetable) {
            // Pairs of (bytes, line delta); the units stay few, and so do the deltas.
            ok = ok && table.push_back(static_cast<char>(units * 2)) &&
                 table.push_back(static_cast<char>(next - line));
            line = next;
        }
        // lnotab: left empty, which puts every unit on the first line.
    }
};

}  // namespace

Ref make_code(const FunctionInfo& function, const Constants& constants, PyObject* filename,
              PyObject* module_name) {
    PyObject* name = constants[function.name];
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(function.locals.size())));
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "%U.%U() is a C function: its code object describes it and cannot be executed",
        module_name, name));
    Ref consts = message ? Ref::steal(PyTuple_Pack(3, Py_None, PyExc_TypeError, message.get()))
                         : Ref();
    if (!empty_tuple || !empty_bytes || !names || !consts) return {};
    for (std::size_t i = 0; i < function.locals.size(); ++i) {
        PyObject* local = constants[function.locals[i]];
        Py_INCREF(local);
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), local);
    }

    // The raise on the def's line, then (from 3.12) one unreachable NOP on each statement's.
    Assembler code;
    LineMap lines(function.line);
    emit_raise(code);
    lines.add(code.units(), function.line);
    if constexpr (build::code_has_locations) {
        for (int statement : function.statements) {
            code.emit(opcodes::nop);
            lines.add(1, statement);
        }
    }
    if (!code.ok || !lines.ok) {
        PyErr_NoMemory();
        return {};
    }
    Ref byte_code = Ref::steal(PyBytes_FromStringAndSize(code.bytes.data(),
                                                         static_cast<Py_ssize_t>(code.bytes.size())));
    Ref line_table = Ref::steal(PyBytes_FromStringAndSize(
        lines.table.data(), static_cast<Py_ssize_t>(lines.table.size())));
    if (!byte_code || !line_table) return {};
    return compat::new_code(function.parameters, static_cast<int>(function.locals.size()),
                            stack_size, CO_OPTIMIZED | CO_NEWLOCALS, byte_code.get(), consts.get(),
                            empty_tuple.get(), names.get(), empty_tuple.get(), filename, name,
                            function.line, line_table.get(), empty_bytes.get());
}

}  // namespace frame
