// SPDX-License-Identifier: MIT
// libFuzzer target for the report's layers: any bytes, as one process's
// diagnostics file and again as a child's lines in another's, must give a
// report whose JSON is valid UTF-8, parses, and carries one of the run's
// five verdicts, without a crash, a hang or unbounded memory. The recorded
// transcripts are its seed corpus.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "file_facts.hpp"
#include "run.hpp"

namespace {

// What a made-up file exports follows from its name alone.
class name_facts final : public report::file_facts_source {
public:
    const report::file_facts* get(std::string_view path) override {
        auto [it, fresh] = table.entries.try_emplace(std::string(path));
        if (fresh) {
            it->second.defines_dlopen = path.find("libc.so") != std::string_view::npos;
            if (path.find("libssl") != std::string_view::npos) it->second.openssl_export = "SSL_CTX_new";
        }
        return path.size() % 7 == 3 ? nullptr : &it->second;  // some cannot be read
    }
    report::facts_table table;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    name_facts facts;
    report::run_options o;
    o.with_bindings = size % 2 == 0;
    report::run r(o, &facts);
    // Split anywhere, as the runner's reads split it.
    const auto file = r.open_file(4242);
    r.feed(file, text.substr(0, size / 3));
    r.feed(file, text.substr(size / 3));
    r.close_file(file);
    r.add_text(text, 1);
    const auto findings = r.finish(report::command_outcome{4242, 0, std::nullopt, true});
    (void)report::render_text(findings);
    const std::string json = report::render_json(findings);
    // Throws, and so aborts the run, on invalid UTF-8 or JSON.
    const auto doc = nlohmann::json::parse(json);
    static const std::set<std::string> verdicts{"clash", "unknown", "not isolated", "isolated", "no openssl"};
    if (!verdicts.count(doc.at("verdict").get<std::string>())) std::abort();
    return 0;
}
