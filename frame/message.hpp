// Messages put together in a buffer on the stack, for the few errors and warnings that are
// formatted before the interpreter sees them. Not with snprintf: a fortified C library checks
// it only where GCC compiles the call (glibc's wrapper needs __builtin_va_arg_pack), and the
// messages need nothing of printf but text and integers.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>

namespace frame {

// At most the first `most` bytes of `text`, as printf's "%.<most>s" takes them.
[[nodiscard]] constexpr std::string_view first_bytes(const char* text, std::size_t most) noexcept {
    std::size_t size = 0;
    while (size < most && text[size] != '\0') ++size;
    return {text, size};
}

// Text and integers appended in order, always null-terminated; what does not fit is cut off.
template <std::size_t Capacity>
class Message {
public:
    Message() noexcept { chars_[0] = '\0'; }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    Message& operator<<(std::string_view text) noexcept {
        end_ = std::copy_n(text.data(), std::min(text.size(), room()), end_);
        *end_ = '\0';
        return *this;
    }

    // In decimal; a character or truth value is not taken for a number. Not by std::to_chars,
    // which libc++ before 15 calls in its shared library.
    template <std::integral Number>
        requires(!std::same_as<Number, char> && !std::same_as<Number, bool>)
    Message& operator<<(Number number) noexcept {
        std::array<char, std::numeric_limits<Number>::digits10 + 2> digits;
        auto magnitude = static_cast<std::make_unsigned_t<Number>>(number);
        bool negative = false;
        if constexpr (std::is_signed_v<Number>) negative = number < 0;
        if (negative) magnitude = 0 - magnitude;  // unsigned: defined for the least value too
        char* first = digits.data() + digits.size();
        do {
            *--first = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) *--first = '-';
        return *this << std::string_view(first, static_cast<std::size_t>(digits.data() + digits.size() - first));
    }

    [[nodiscard]] const char* c_str() const noexcept { return chars_.data(); }
    [[nodiscard]] Py_ssize_t size() const noexcept { return end_ - chars_.data(); }

private:
    [[nodiscard]] std::size_t room() const noexcept {
        return static_cast<std::size_t>(chars_.data() + Capacity - end_);
    }

    std::array<char, Capacity + 1> chars_;
    char* end_ = chars_.data();
};

}  // namespace frame
