#include "args.hpp"

#include <array>
#include <cstddef>

#include "build.hpp"
#include "message.hpp"
#include "ref.hpp"

namespace frame {
namespace {

constexpr Py_ssize_t missing = -1;
constexpr Py_ssize_t failed = -2;

// Formatted in a buffer and decoded once: PyErr_Format makes an object of every argument on
// the way, which made the failing call slower than a plain Python function's.
int count_error(const char* function, std::size_t expected, Py_ssize_t given) {
    Message<320> message;
    message << first_bytes(function, 200) << "() takes exactly " << expected
            << " positional argument" << (expected == 1 ? "" : "s") << " (" << given << " given)";
    const Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.c_str(), message.size(), "replace"));
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
    return -1;
}

// Which of `names` the keyword names: by identity first, then by equality in order. Only
// strs are compared; a comparison that raises makes the result `failed`.
Py_ssize_t find_parameter(std::span<PyObject* const> names, PyObject* keyword) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == keyword) return static_cast<Py_ssize_t>(i);
    if (!PyUnicode_Check(keyword)) return missing;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int equal = PyObject_RichCompareBool(keyword, names[i], Py_EQ);
        if (equal) return equal < 0 ? failed : static_cast<Py_ssize_t>(i);
    }
    return missing;
}

// The error for a keyword that binds nothing; `taken` are the parameters given positionally.
int keyword_error(const char* function, std::span<PyObject* const> taken, PyObject* keyword) {
    const Py_ssize_t found = find_parameter(taken, keyword);
    if (found == failed) return -1;
    if (found != missing)
        PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'",
                     function, keyword);
    else if (!PyUnicode_Check(keyword))
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
    else
        PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'",
                     function, keyword);
    return -1;
}

}  // namespace

int bind_arguments_slowly(const char* function, std::span<PyObject* const> names,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          std::span<PyObject*> values) {
    const std::size_t count = names.size();
    if (count > max_parameters || values.size() < count) {
        PyErr_Format(PyExc_SystemError, "%.200s(): bad parameter list", function);
        return -1;
    }
    // Too many positional arguments, or too few with no keyword to make up for them, is a count
    // error before any keyword is looked at, on every version.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0 ? nargs != static_cast<Py_ssize_t>(count) : nargs > static_cast<Py_ssize_t>(count))
        return count_error(function, count, nargs);
    const auto first = static_cast<std::size_t>(nargs);
    const std::span<PyObject* const> taken = names.first(first);
    for (std::size_t i = 0; i < count; ++i) values[i] = i < first ? args[i] : nullptr;

    if constexpr (build::keywords_before_count) {
        // From 3.12: the keywords in the order given, each naming a parameter still unbound, and
        // the count last.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            const Py_ssize_t found = find_parameter(names, keyword);
            if (found == failed) return -1;
            if (found == missing || static_cast<std::size_t>(found) < first || values[found])
                return keyword_error(function, taken, keyword);
            values[found] = args[nargs + k];
        }
        for (std::size_t i = first; i < count; ++i)
            if (!values[i]) return count_error(function, count, nargs);
    } else {
        // Up to 3.11: each remaining parameter among the keywords, a missing one being a count
        // error whatever else was given; only then the keywords that bound nothing, in order.
        // Where `name` is among the keywords, the same way round as find_parameter.
        const auto find_keyword = [kwnames, nkw](PyObject* name) {
            for (Py_ssize_t i = 0; i < nkw; ++i)
                if (PyTuple_GET_ITEM(kwnames, i) == name) return i;
            for (Py_ssize_t i = 0; i < nkw; ++i) {
                PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
                if (!PyUnicode_Check(keyword)) continue;
                const int equal = PyObject_RichCompareBool(keyword, name, Py_EQ);
                if (equal) return equal < 0 ? failed : i;
            }
            return missing;
        };
        std::array<Py_ssize_t, max_parameters> used{};
        for (std::size_t i = first; i < count; ++i) {
            const Py_ssize_t found = find_keyword(names[i]);
            if (found == failed) return -1;
            if (found == missing) return count_error(function, count, nargs);
            used[i] = found;
            values[i] = args[nargs + found];
        }
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            bool bound = false;
            for (std::size_t i = first; i < count; ++i) bound = bound || used[i] == k;
            if (!bound) return keyword_error(function, taken, PyTuple_GET_ITEM(kwnames, k));
        }
    }
    return 0;
}

}  // namespace frame
