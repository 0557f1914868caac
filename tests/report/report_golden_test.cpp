// SPDX-License-Identifier: MIT
// Each layer of the report against its golden file, for the loader
// transcripts recorded under glibc 2.31, 2.36 and 2.41: the tokenizer's
// events from a transcript, and the findings (as JSON) from those events.
// Every JSON document the tests make is also held against the shipped schema.
// LOADINTERPOSER_UPDATE_GOLDEN=1 writes the golden files anew, for review.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "configured.hpp"
#include "json_schema.hpp"
#include "run.hpp"
#include "support/files.hpp"
#include "test_facts.hpp"
#include "tokenizer.hpp"

namespace fs = std::filesystem;

namespace {

// Turns each recorded transcript into two texts by separate routes: events_of tokenizes it line by
// line, while findings_of puts the whole text through a report::run and renders JSON. Both results
// go to against_golden, which compares them with a stored file or, in update mode, overwrites it.
// The names returned here are written into the .events files, so renaming one changes every golden
// line of that kind.
const char* kind_name(report::event_kind k) {
    using report::event_kind;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new kind that has no name yet.
    switch (k) {
        case event_kind::request: return "request";
        case event_kind::map: return "map";
        case event_kind::unmap: return "unmap";
        case event_kind::map_detail: return "map_detail";
        case event_kind::relocation_dependency: return "relocation_dependency";
        case event_kind::initial_scopes: return "initial_scopes";
        case event_kind::object: return "object";
        case event_kind::scope: return "scope";
        case event_kind::no_scope: return "no_scope";
        case event_kind::init: return "init";
        case event_kind::fini: return "fini";
        case event_kind::initialize_program: return "initialize_program";
        case event_kind::transfer: return "transfer";
        case event_kind::add_global: return "add_global";
        case event_kind::opening: return "opening";
        case event_kind::closing: return "closing";
        case event_kind::nodelete: return "nodelete";
        case event_kind::binding: return "binding";
        case event_kind::blank: return "blank";
        case event_kind::other: return "other";
        case event_kind::ambiguous: return "ambiguous";
        case event_kind::unprefixed: return "unprefixed";
    }
    return "?";
}

// Empty fields are left out. A request event of pid 4242 with name a.so in space 0, by host in
// space 0 and dynamic set prints "request 4242 name=a.so[0] by=host[0] dynamic".
std::string events_of(const std::string& text) {
    std::ostringstream out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto e = report::tokenize(line);
        out << kind_name(e.kind) << ' ' << e.pid;
        if (!e.name.empty()) out << " name=" << e.name << '[' << e.name_space << ']';
        if (!e.by.empty()) out << " by=" << e.by << '[' << e.by_space << ']';
        if (e.dynamic) out << " dynamic";
        // Scope index 0 is a real value, so the kind decides whether to print it; an empty list
        // still shows as "scope0=".
        if (e.kind == report::event_kind::scope) out << " scope" << e.scope_index << "=" << e.list;
        if (!e.symbol.empty()) out << " symbol=" << e.symbol;
        out << '\n';
    }
    return out.str();
}

// 4242 is both the id the text is filed under and the command's process; the two must stay equal
// for the transcript to count as the command's own.
std::string findings_of(const std::string& text) {
    report::run_options o;
    report::run r(o, &test_facts::shared());
    r.add_text(text, 4242);
    return report::render_json(r.finish(report::command_outcome{4242, 0, std::nullopt, true}));
}

void against_golden(const fs::path& golden, const std::string& made) {
    // Only the first character is tested, so "0" or an empty value still compares.
    if (const char* update = std::getenv("LOADINTERPOSER_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
        std::ofstream(golden, std::ios::binary) << made;
        return;
    }
    // A fatal assertion leaves only this function, so the caller goes on to its next check.
    ASSERT_TRUE(fs::exists(golden)) << golden << " is missing: run with LOADINTERPOSER_UPDATE_GOLDEN=1 and review it";
    EXPECT_EQ(files::bytes(golden), made) << "differs from " << golden;
}

TEST(ReportGolden, EachLayerMatchesItsGoldenFile) {
    const fs::path dir = fs::path(configured::source_dir) / "tests/report";
    for (const std::string release : {"2.31", "2.36", "2.41"}) {
        SCOPED_TRACE("glibc " + release);
        const std::string text = files::bytes(dir / "transcripts" / ("glibc-" + release + ".txt"));
        against_golden(dir / "golden" / ("glibc-" + release + ".events"), events_of(text));
        const std::string json = findings_of(text);
        // Kept indented, so that a change reads as a diff.
        against_golden(dir / "golden" / ("glibc-" + release + ".json"), nlohmann::ordered_json::parse(json).dump(2) + "\n");
        // Checks the JSON as rendered, not the indented copy, and does so in update mode too.
        EXPECT_EQ(json_schema::problems(json), "");
    }
}

}  // namespace
