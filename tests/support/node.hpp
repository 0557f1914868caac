// SPDX-License-Identifier: MIT
// The Node.js the tests run: one that carries and exports its own OpenSSL
// (the machine's, or Node's release build fetched for the tests), as the
// fixture RealRuntimes.NodeWithItsOwnOpenssl chose it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"

namespace node {

struct choice {
    std::string program;  // empty when there is none
    std::string why_not;
};

inline choice with_its_own_openssl() {
    const std::string text = files::bytes(configured::node_choice);
    const std::string line = text.substr(0, text.find('\n'));
    if (line.rfind("program ", 0) == 0) return {line.substr(8), ""};
    if (line.rfind("skipped ", 0) == 0) return {"", line.substr(8)};
    return {"", "no node was chosen (the fixture RealRuntimes.NodeWithItsOwnOpenssl did not run)"};
}

}  // namespace node

// Declares NAME, the path of a node that exports its own OpenSSL, or skips
// the test with the reason there is none.
#define NODE_WITH_ITS_OWN_OPENSSL_OR_SKIP(name)                      \
    const std::string name = node::with_its_own_openssl().program;   \
    if (name.empty()) GTEST_SKIP() << node::with_its_own_openssl().why_not
