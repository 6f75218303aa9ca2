// What differs between the interpreter versions this frame is built for, decided once at
// compile time. Everything else in the frame reads these switches instead of the version.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>

// The headers must be configured as the interpreter is (CMakeLists.txt reads its ABI tag): a
// module built without Py_DEBUG for a debug interpreter leaves its reference counting out of
// the debug build's bookkeeping.
#if defined(KORVANE_DEBUG_INTERPRETER) != defined(Py_DEBUG)
#error "the Python headers found are not configured as the interpreter is (pyconfig.h)"
#endif

// The interpreter versions the frame tells apart, each with what it brought that the frame
// uses: the one reading of the version, from which every switch below follows. They are
// preprocessor switches because compat.hpp must leave out what a version lacks, which
// `if constexpr` cannot; everything else reads the constants in frame::build.
#define KORVANE_FROM_3_9 (PY_VERSION_HEX >= 0x03090000)   // public vectorcall, METH_METHOD,
                                                          // PyInterpreterState_Get
#define KORVANE_FROM_3_10 (PY_VERSION_HEX >= 0x030A0000)  // Py_NewRef; the line table
#define KORVANE_FROM_3_11 (PY_VERSION_HEX >= 0x030B0000)  // Py_Version; location and exception
                                                          // tables; recursion_remaining
#define KORVANE_FROM_3_12 (PY_VERSION_HEX >= 0x030C0000)  // PyErr_GetRaisedException, Py_T_*,
                                                          // PyUnstable_Code_*; no dict versions
#define KORVANE_FROM_3_13 (PY_VERSION_HEX >= 0x030D0000)  // the public names of private calls
#define KORVANE_FROM_3_14 (PY_VERSION_HEX >= 0x030E0000)  // recursion measured on the C stack

namespace frame::build {

// The dict version tag is deprecated from 3.12 on, so global reads there are not cached.
inline constexpr bool global_lookup_cache = !KORVANE_FROM_3_12;
// 3.12 and later try sys.modules before calling the import function for a from-list import.
inline constexpr bool import_shortcut = KORVANE_FROM_3_12;
// 3.12 and later examine keyword names before the count of positional arguments.
inline constexpr bool keywords_before_count = KORVANE_FROM_3_12;
// 3.12 and later leave a function's __dict__ to the interpreter's generic accessors, with
// their messages; earlier builds check assignments with messages of their own.
inline constexpr bool generic_function_dict = KORVANE_FROM_3_12;
// The calling convention that passes the defining class exists from 3.9 on.
inline constexpr bool method_convention = KORVANE_FROM_3_9;
// 3.12 and later code objects map a code unit to each statement's line as well as the def's.
inline constexpr bool code_has_locations = KORVANE_FROM_3_12;
// How a code object maps its byte code to lines: lnotab up to 3.9 (empty: every unit is on the
// first line), the 3.10 line table, and the location table from 3.11.
enum class LineTable { lnotab, linetable, locations };
inline constexpr LineTable line_table = !KORVANE_FROM_3_10 ? LineTable::lnotab
                                        : !KORVANE_FROM_3_11 ? LineTable::linetable
                                                      : LineTable::locations;
// What a call in byte code finds on the stack below its arguments: up to 3.10 the callable;
// 3.11 and 3.12 a NULL, then the callable; from 3.13 the callable, then a NULL.
enum class CallStack { callable, null_callable, callable_null };
inline constexpr CallStack call_stack = !KORVANE_FROM_3_11 ? CallStack::callable
                                        : !KORVANE_FROM_3_13 ? CallStack::null_callable
                                                      : CallStack::callable_null;
// Where our entry points count C recursion. On 3.11 to 3.13 the interpreter keeps the count in
// the thread state, which extensions can read: a call under the limit then costs one fetch of
// the thread state instead of two calls into the interpreter. Up to 3.10 the count is out of
// reach, and from 3.14 Py_EnterRecursiveCall measures the real C stack, which no counter of
// ours could stand in for.
inline constexpr bool recursion_count_in_thread_state = KORVANE_FROM_3_11 && !KORVANE_FROM_3_14;
// `obj.name(arg)`: from 3.12 the argument is evaluated first and the method fetched and called
// in one step; up to 3.11 the method is fetched first, without making a bound method.
inline constexpr bool method_call_in_one_step = KORVANE_FROM_3_12;
// Traceback and code object file names join the package path with this separator: "\\" up to
// 3.11 and "/" from 3.12, the names the modules' tracebacks have always carried there (they
// were first built on Windows), which callers may match.
inline constexpr char path_separator = KORVANE_FROM_3_12 ? '/' : '\\';
// Whether the constant tables are one zlib stream is decided by CMakeLists.txt, which writes
// each table; the table says which it is (ConstantTable::compressed).

// The interpreter version this library was built for. A test-only build may claim another
// minor version to exercise the mismatch warning.
inline constexpr int python_major = PY_MAJOR_VERSION;
#ifdef KORVANE_CLAIMED_MINOR
inline constexpr int python_minor = KORVANE_CLAIMED_MINOR;
#else
inline constexpr int python_minor = PY_MINOR_VERSION;
#endif

// A string literal usable as a template argument.
template <std::size_t N>
struct FixedString {
    constexpr FixedString() = default;
    constexpr FixedString(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
    constexpr const char* c_str() const { return chars; }
    char chars[N]{};
};

// "korvane.src.utils.x" -> "korvane\src\utils\x" (or with "/" from 3.12 on).
template <FixedString Dotted>
inline constexpr auto file_name_of = [] {
    auto name = Dotted;
    for (char& c : name.chars)
        if (c == '.') c = path_separator;
    return name;
}();

// String literals joined into one.
template <FixedString... Pieces>
inline constexpr auto joined = [] {
    FixedString<(sizeof Pieces.chars + ...) - sizeof...(Pieces) + 1> out;
    std::size_t at = 0;
    for (const char* part : {Pieces.c_str()...})
        while (*part != '\0') out.chars[at++] = *part++;
    return out;
}();

// "korvane.src.utils.x" -> "init korvane.src.utils.x", the name of a failing module execution.
template <FixedString Dotted>
inline constexpr auto init_name_of = joined<"init ", Dotted>;

// "korvane.src.utils.x" and "f" -> "korvane.src.utils.x.f", the name of a failing function.
template <FixedString Dotted, FixedString Name>
inline constexpr auto qualified_name_of = joined<Dotted, ".", Name>;

}  // namespace frame::build
