// SPDX-License-Identifier: MIT
// What report_isolation() (host.h) prints for a clash fixture: whether it went
// global, whether the late binder could load after it, and which definition of
// the clash symbol it bound.
#pragma once

#include <string>

namespace isolation_output {

// Local scope and deep binding: its own dependency's definition won.
inline const std::string isolated = "global=no\nlate_binder=refused\nclash=2\n";
// Global scope, global-first binding: the host's definition won.
inline const std::string global = "global=yes\nlate_binder=loaded\nclash=1\n";
// Local scope, global-first binding (RTLD_LOCAL without deep binding).
inline const std::string local = "global=no\nlate_binder=refused\nclash=1\n";

}  // namespace isolation_output
