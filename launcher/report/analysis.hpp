// SPDX-License-Identifier: MIT
// From a process of the model and the facts of its files to findings: which
// OpenSSL libraries and modules it has, their state, how they came in, where
// their references bound, whether the interposer received its dlopen calls,
// and the verdicts. Enums and fields only; the words are the renderers'.
#pragma once

#include <string>
#include <string_view>

#include "file_facts.hpp"
#include "findings.hpp"
#include "model.hpp"

namespace report {

struct analysis_options {
    std::string interposer_name = "libloadinterposer.so";
    bool with_bindings = false;
};

// A name that OpenSSL's libraries go by: libssl or libcrypto, then the
// shared-object suffix or a vendor's tag (libssl-1a2b3c.so.3). Not NSS's libssl3.so.
bool openssl_name(std::string_view name);
// The C library and the loader, and glibc's libraries that only forward to it.
bool platform_name(std::string_view path);
// The interposer's own name test.
bool matches_name_test(std::string_view name);

image_findings examine(const image& im, file_facts_source& facts, const analysis_options& options);
process_findings examine(const process_model& p, file_facts_source& facts, const analysis_options& options);

// The first that applies: clash, unknown, not isolated, isolated (a live
// process: no clash), no openssl.
verdict verdict_of(const process_findings& p, source_kind source);
// The worst of the processes' verdicts, in the same order.
verdict combine(verdict a, verdict b);

}  // namespace report
