// SPDX-License-Identifier: MIT
// The hosts' and the demonstration's key=value lines, read back by the tests.
#pragma once

#include <map>
#include <string>

#include "support/files.hpp"

namespace keyvalue {

// Every "key=value" line of a program's output; a later line with the same
// key wins. Other lines are ignored.
inline std::map<std::string, std::string> parse(const std::string& output) {
    std::map<std::string, std::string> values;
    for (const auto& line : files::lines_of(output)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || line.find(' ') < eq) continue;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// The value of one key, or "<no KEY>" so a mismatch names what was missing.
inline std::string value(const std::string& output, const std::string& key) {
    const auto values = parse(output);
    const auto it = values.find(key);
    return it != values.end() ? it->second : "<no " + key + ">";
}

}  // namespace keyvalue
