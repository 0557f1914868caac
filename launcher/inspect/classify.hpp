// SPDX-License-Identifier: MIT
// A snapshot of a live process turned into the report's findings: whether the
// interposer is active, each OpenSSL library's and module's references
// counted by where they point, and the verdict. Pure: tests feed it
// snapshots they make themselves.
#pragma once

#include <string>
#include <string_view>

#include "report/findings.hpp"
#include "snapshot.hpp"

namespace inspect {

struct classify_options {
    std::string interposer_name = "libloadinterposer.so";
};

// OpenSSL's libraries are named as the report recognises them
// (report::openssl_name).
// Under an OpenSSL module directory (ossl-modules, engines-N).
bool module_path(std::string_view path);
// Whether the inspector reads this object's slots: an OpenSSL library or
// module, or an object that exports OpenSSL's symbols.
bool wants_slots(const object& o);

report::process_findings classify(const snapshot& s, const classify_options& options = {});

}  // namespace inspect
