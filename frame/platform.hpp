// What the compilers spell differently: the few attributes the libraries need, behind one name
// each, so that the sources build with GCC, Clang and MSVC alike.
#pragma once

// Marks the one function a library exports, PyInit_<name>: everything else stays inside the
// library. PyMODINIT_FUNC cannot stand in for it: on 3.8 it sets no visibility outside Windows.
#if defined(_WIN32)
#define KORVANE_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define KORVANE_EXPORT __attribute__((visibility("default")))
#else
#define KORVANE_EXPORT
#endif

// A function only a rare path reaches: kept out of line, away from the code its caller runs on
// every call.
#if defined(__GNUC__)
#define KORVANE_COLD [[gnu::cold, gnu::noinline]]
#elif defined(_MSC_VER)
#define KORVANE_COLD __declspec(noinline)
#else
#define KORVANE_COLD
#endif
