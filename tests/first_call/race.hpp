// SPDX-License-Identifier: MIT
// Reads the race host's report and checks it against the rewrite rule: every
// thread's call arrived exactly once, with the mode the rule gives for its
// own name and mode, and its handle came back unchanged.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/keyvalue.hpp"
#include "support/model.hpp"

namespace race {

// The problems found; empty when the race held.
inline std::vector<std::string> problems(const std::string& output, unsigned threads) {
    std::vector<std::string> found;
    if (keyvalue::value(output, "calls") != std::to_string(threads))
        found.push_back("calls=" + keyvalue::value(output, "calls") + ", threads " + std::to_string(threads));
    if (keyvalue::value(output, "unmatched") != "0")
        found.push_back("unmatched=" + keyvalue::value(output, "unmatched"));
    std::set<unsigned> seen;
    for (const auto& line : files::lines_of(output)) {
        if (line.rfind("thread=", 0) != 0) continue;
        std::istringstream in(line.substr(7));
        unsigned thread = 0;
        std::string name, asked, handed, handle;
        in >> thread >> name >> asked >> handed >> handle;
        const int mode = static_cast<int>(std::stoul(asked, nullptr, 16));
        const auto expected = static_cast<unsigned>(model::handed_on_mode(name.c_str(), mode));
        if (std::stoul(handed, nullptr, 16) != expected || handle != "same") found.push_back(line);
        if (!seen.insert(thread).second) found.push_back("twice: " + line);
    }
    if (seen.size() != threads) found.push_back(std::to_string(seen.size()) + " threads arrived");
    return found;
}

}  // namespace race
