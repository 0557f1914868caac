// SPDX-License-Identifier: MIT
// Holds a JSON document against the schema file the report ships, with the
// jsonschema module of the Python the tree was configured with.
#pragma once

#include <fstream>
#include <string>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace json_schema {

// Empty when the document is valid; otherwise what the validator said.
inline std::string problems(const std::string& document) {
    const files::temporary_directory dir("schema");
    const std::string file = (dir.path() / "document.json").string();
    std::ofstream(file, std::ios::binary) << document;
    const auto r = process::run({configured::schema_python, "-c",
                                 "import json, sys, jsonschema\n"
                                 "schema = json.load(open(sys.argv[1]))\n"
                                 "jsonschema.Draft202012Validator.check_schema(schema)\n"
                                 "jsonschema.validate(json.load(open(sys.argv[2])), schema,"
                                 " cls=jsonschema.Draft202012Validator)\n",
                                 configured::report_schema, file});
    return r.exit_code == 0 ? std::string() : r.output;
}

}  // namespace json_schema
