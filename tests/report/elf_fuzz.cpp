// SPDX-License-Identifier: MIT
// libFuzzer target for the ELF reader: any bytes as a file give facts or
// none, and every name in the facts is one of the file's own strings, with
// no reads outside it (AddressSanitizer watches a copy of exactly its size).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "file_facts.hpp"

namespace {

bool of_file(const unsigned char* data, std::size_t size, const std::string& name) {
    if (name.empty()) return true;
    if (name.find('\0') != std::string::npos) return false;
    // As chars, as the names are: bytes above 0x7f compare alike on both sides.
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    return file.find(name) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size, aligned copy: the reader requires alignment, and reads
    // past the end are caught.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    const auto facts = report::read_elf_bytes(copy.get(), size);
    if (!facts) return 0;
    if (!of_file(copy.get(), size, facts->soname)) std::abort();
    for (const auto& n : facts->needed)
        if (!of_file(copy.get(), size, n)) std::abort();
    return 0;
}
