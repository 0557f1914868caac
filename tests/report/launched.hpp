// SPDX-License-Identifier: MIT
// Runs a command through the installed launcher with --report=FILE and gives
// back the command's outcome and the report.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/placements.hpp"
#include "support/process.hpp"

namespace launched {

inline const std::string launcher =
    (std::filesystem::path(configured::install_prefix) / configured::install_bindir / "loadinterposer-run").string();

struct result {
    process::outcome run;
    std::string report;
};

inline result with_report(const std::vector<std::string>& options, const std::vector<std::string>& command,
                          const process::environment& env = {}) {
    const files::temporary_directory dir("report");
    const std::string file = (dir.path() / "report.txt").string();
    std::vector<std::string> argv{launcher, "--report=" + file};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), command.begin(), command.end());
    result r{process::run(argv, env), files::bytes(file)};
    return r;
}

// The host in a context with nothing placed, through the launcher.
inline result host_with_report(const placement::host& h, const placement::context& c,
                               const std::vector<std::string>& args, const std::vector<std::string>& options = {}) {
    const auto call = placement::command(h, c, args);
    return with_report(options, call.argv, call.env);
}

}  // namespace launched
