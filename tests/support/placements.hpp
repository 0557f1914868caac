// The ways the interposer gets into a process, as one table: every loader
// scenario runs its host under each of them.
#pragma once

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "support/process.hpp"

namespace placement {

// A host built twice: plainly, and linked with the interposer as a needed
// library ahead of libc.
struct host {
    std::string plain;
    std::string linked;
};

struct way {
    std::string what;
    bool linked;               // run the linked build of the host
    process::environment env;  // what the placement adds to the environment
};

inline process::environment preloaded(const std::string& list) { return {{"LD_PRELOAD", list}}; }

inline std::vector<way> all() {
    return {
        {"LD_PRELOAD full path", false, preloaded(fixture::interposer)},
        {"LD_PRELOAD bare name via LD_LIBRARY_PATH", false,
         {{"LD_PRELOAD", "libloadinterposer.so"}, {"LD_LIBRARY_PATH", fixture::interposer_dir}}},
        {"DT_NEEDED ahead of libc", true, {}},
    };
}

// Runs the host with its arguments under one placement, adding `extra` to the
// environment.
inline process::outcome run(const host& h, const way& w, const std::vector<std::string>& args,
                            process::environment extra = {}) {
    std::vector<std::string> argv{w.linked ? h.linked : h.plain};
    argv.insert(argv.end(), args.begin(), args.end());
    extra.insert(extra.end(), w.env.begin(), w.env.end());
    return process::run(argv, extra);
}

// The host with nothing placed at all: the baseline.
inline process::outcome run_without(const host& h, const std::vector<std::string>& args,
                                    const process::environment& env = {}) {
    std::vector<std::string> argv{h.plain};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(argv, env);
}

}  // namespace placement
