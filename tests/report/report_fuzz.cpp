// SPDX-License-Identifier: MIT
// libFuzzer target for the report's parser: any bytes, as one process's
// diagnostics file, must give a report (text and JSON) without a crash, a
// hang or unbounded memory. The recorded transcripts are its seed corpus.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    report::run r({4242, 0, 0}, true);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    r.add_file(text, 4242);
    // The same bytes again as a child's lines in another process's file.
    r.add_file(text, 1);
    (void)r.text();
    (void)r.json();
    (void)r.all_isolated();
    return 0;
}
