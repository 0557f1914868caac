// SPDX-License-Identifier: MIT
// A plain rendering of live findings, used until the report's renderers take
// them; then this file goes.
#pragma once

#include <string>

#include "report/findings.hpp"

namespace inspect {

std::string interim_render_text(const report::run_findings& f);
std::string interim_render_json(const report::run_findings& f);

}  // namespace inspect
