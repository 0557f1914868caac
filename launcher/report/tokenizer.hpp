// SPDX-License-Identifier: MIT
// One line of the loader's diagnostics (LD_DEBUG=files,scopes[,bindings]) in,
// one event out. The tokenizer knows the lines' shapes and nothing of what
// they mean: no processes, no files, no verdicts. Names are views into the
// line, valid while it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace report {

enum class event_kind : std::uint8_t {
    request,         // file=NAME [NS];  needed by BY [NS] | dynamically loaded by BY [NS]
    map,             // file=NAME [NS];  generating link map
    unmap,           // file=NAME [NS];  destroying link map
    map_detail,      //   dynamic: 0x...  base: ... / entry: ...  phdr: ...
    relocation_dependency,  // file=NAME [NS];  needed by BY [NS] (relocation dependency)
    initial_scopes,  // Initial object scopes
    object,          // object=PATH [NS]
    scope,           //  scope N: LIST
    no_scope,        //  no scope
    init,            // calling init: PATH
    fini,            // calling fini: PATH [NS]
    initialize_program,  // initialize program: NAME
    transfer,        // transferring control: NAME
    add_global,      // add PATH [NS] to global scope
    opening,         // opening file=PATH [NS]; direct_opencount=N
    closing,         // closing file=PATH; direct_opencount=N
    nodelete,        // activating NODELETE for PATH [NS]
    binding,         // binding file A [NS] to B [NS]: normal symbol `NAME' [VERSION]
    blank,           // a prefix and nothing after it
    other,           // a line with a process prefix whose text is not one of the above
    ambiguous,       // one of the above whose names cannot be told apart for sure
    unprefixed,      // no "PID:" prefix: a continuation of a line a path broke, or foreign bytes
};

struct event {
    event_kind kind = event_kind::unprefixed;
    long pid = 0;
    std::string_view name;  // the object the line is about (binding: the referencing object)
    long name_space = 0;
    std::string_view by;    // request: the object that needed or opened it; binding: the target
    long by_space = 0;
    bool dynamic = false;   // request: dlopen rather than a needed entry
    unsigned scope_index = 0;
    std::string_view list;  // scope: the entries, separated by spaces
    std::string_view symbol;  // binding: the symbol's name
};

// A line without its line feed.
event tokenize(std::string_view line);

// A process id as the loader writes it: digits only, in range.
std::optional<long> parse_pid(std::string_view digits);

}  // namespace report
