// SPDX-License-Identifier: MIT
// Many fresh processes at once, each with many threads racing its first
// dlopen calls, each thread with its own name and mode.

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "race.hpp"
#include "support/placements.hpp"

namespace {

TEST(Stress, FirstCallRaceInManyConcurrentProcesses) {
    constexpr unsigned spawners = 12;
    constexpr unsigned rounds = 8;
    const placement::host host{configured::first_call_host, configured::first_call_host_linked};
    const auto env = placement::preloaded(configured::interposer + ":" + configured::recorder);
    // Each spawner appends only to its own element, so the threads need no lock.
    std::vector<std::string> failures[spawners];
    {
        // Each jthread joins as the pool is destroyed at the end of this block, so every spawner
        // has finished before the failures are read below.
        std::vector<std::jthread> pool;
        for (unsigned s = 0; s < spawners; ++s) {
            pool.emplace_back([s, &failures, &host, &env] {
                for (unsigned round = 0; round < rounds; ++round) {
                    // No seed repeats: spawner 0 takes 1000 to 1007, spawner 1 starts at 1008, and
                    // spawner 11 ends at 1095. A reported seed picks the same names and modes when
                    // run again.
                    const std::string seed = std::to_string(1000 + s * rounds + round);
                    const auto r = placement::run(host, placement::baselines().front(), {"race", "96", seed}, env);
                    const auto found = race::problems(r.output, 96);
                    if (r.exit_code != 0 || !found.empty())
                        failures[s].push_back("seed " + seed + ": " + testing::PrintToString(found));
                }
            });
        }
    }
    // Checked here on the test's own thread, one expectation per spawner.
    for (const auto& f : failures) EXPECT_THAT(f, testing::IsEmpty());
}

}  // namespace
