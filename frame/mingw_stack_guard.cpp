// The stack protector's guard and failure handler in MinGW-w64 builds, in place of libssp's,
// which seeds the guard through ADVAPI32: seeded here from the KERNEL32 sources that MSVC's /GS
// cookie is seeded from, so that a module imports nothing beyond the interpreter, the C runtime
// and KERNEL32. Compiled into Windows builds made with GCC only (CMakeLists.txt).
#include <windows.h>

#include <cstdint>

extern "C" {

// Replaced before anything else in the library runs; a fixed value until then, as MSVC's.
std::uintptr_t __stack_chk_guard = 0x2B992DDFA232;

// A smashed stack ends the process at once, as a failed /GS check does (__fastfail, which this
// MinGW-w64 does not offer, is this interrupt): nothing on it can be trusted to unwind or report
// through.
[[noreturn]] void __stack_chk_fail() {
    __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE) : "memory");
    __builtin_unreachable();
}

}  // extern "C"

namespace {

// Runs as the library loads, before its static constructors (priority 101), unprotected: it
// changes the very value a protected frame would check on return.
[[gnu::constructor(101), gnu::no_stack_protector]] void seed_stack_guard() {
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    std::uintptr_t seed = (std::uintptr_t{time.dwHighDateTime} << 32) ^ time.dwLowDateTime;
    seed ^= GetCurrentProcessId();
    seed ^= std::uintptr_t{GetCurrentThreadId()} << 16;
    seed ^= static_cast<std::uintptr_t>(GetTickCount64()) << 24;
    seed ^= static_cast<std::uintptr_t>(counter.QuadPart) << 32 ^ static_cast<std::uintptr_t>(counter.QuadPart);
    seed ^= reinterpret_cast<std::uintptr_t>(&seed);
    // Zero in the low bytes would let a string overflow write the guard back unchanged.
    __stack_chk_guard = seed & 0x0000FFFFFFFFFF00 ? seed : seed | 0x2B992DDFA200;
}

}  // namespace
