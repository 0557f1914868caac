// SPDX-License-Identifier: MIT
// libFuzzer target for the inspector's ELF relocation reader: any bytes as a
// mapped file must give an image or a stated problem, never a crash, a hang
// or a read outside them; and what an image holds must be whole: every
// slot names a symbol it has, of one of the three kinds, no table is over
// its limit, and reading the same bytes again gives the same image.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <variant>

#include "elf_image.hpp"
#include "limits.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto first = inspect::read_elf_image(data, size);
    const auto again = inspect::read_elf_image(data, size);
    check(first.index() == again.index());
    if (const auto* image = std::get_if<inspect::elf_image>(&first)) {
        const auto& other = std::get<inspect::elf_image>(again);
        check(image->slots.size() == other.slots.size() && image->symbol_names == other.symbol_names);
        check(image->low() <= image->high() || image->loads.empty());
        // Bounded as the inspector's limits say, its defined names a set.
        check(image->slots.size() <= inspect::limits::file_symbol_slots &&
              image->defined.size() <= inspect::limits::file_symbol_slots);
        check(std::adjacent_find(image->defined.begin(), image->defined.end(), std::greater_equal<>()) ==
              image->defined.end());
        check(image->defined == other.defined);
        for (std::size_t i = 0; i < image->slots.size(); ++i) {
            const auto& s = image->slots[i];
            check(s.symbol < image->symbol_names.size());
            check(s.kind == inspect::slot_kind::absolute64 || s.kind == inspect::slot_kind::glob_dat ||
                  s.kind == inspect::slot_kind::jump_slot);
            check(s.offset == other.slots[i].offset && s.initial == other.slots[i].initial);
            // A run shares one lookup only with a slot of its own symbol.
            if (s.same_lookup) check(i > 0 && image->slots[i - 1].symbol == s.symbol);
        }
    }
    return 0;
}
