// SPDX-License-Identifier: MIT
// An independent statement of what the interposer hands on, for tests that
// generate their cases: written from the rule, not from the library's code.
#pragma once

#include <cstdint>
#include <string_view>

namespace model {

constexpr std::uint32_t global_bit = 0x100;
constexpr std::uint32_t deepbind_bit = 0x8;

inline bool names_openssl(const char* file) {
    if (file == nullptr) return false;
    const std::string_view name{file};
    return name.find("libcrypto.so") != std::string_view::npos ||
           name.find("libssl.so") != std::string_view::npos;
}

inline int handed_on_mode(const char* file, int mode) {
    if (!names_openssl(file)) return mode;
    const auto bits = static_cast<std::uint32_t>(mode);
    return static_cast<int>((bits & ~global_bit) | deepbind_bit);
}

}  // namespace model
