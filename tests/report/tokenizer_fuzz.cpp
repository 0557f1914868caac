// SPDX-License-Identifier: MIT
// libFuzzer target for the tokenizer: any line gives one event whose names
// are views into that line, and a line without a process prefix is never
// taken for one of the loader's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tokenizer.hpp"

namespace {

bool inside(std::string_view line, std::string_view part) {
    return part.empty() || (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto e = report::tokenize(line);
    if (!inside(line, e.name) || !inside(line, e.by) || !inside(line, e.list) || !inside(line, e.symbol)) std::abort();
    const bool prefixed = line.find(':') != std::string_view::npos;
    if (!prefixed && e.kind != report::event_kind::unprefixed) std::abort();
    if (e.kind != report::event_kind::unprefixed && e.pid <= 0) std::abort();
    if (e.kind == report::event_kind::request && e.by.empty()) std::abort();
    return 0;
}
