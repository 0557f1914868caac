// SPDX-License-Identifier: MIT
// The processes that one diagnostics file shows, built from its events: for
// each process id its real parent (for a child that forked without exec),
// the programs it ran in exec order, and for each program the objects it
// loaded, keyed by link-map namespace and path, with how each came in, the
// scopes the loader listed for it and where its references bound. The model
// knows nothing of ELF files or of wording; what it could not see whole it
// says as data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "findings.hpp"
#include "tokenizer.hpp"

namespace report {

using object_key = std::pair<long, std::string>;  // namespace, path

struct bound {
    std::uint64_t references = 0;
    std::uint64_t openssl_symbols = 0;  // of them, to names that OpenSSL's libraries define
};

struct model_object {
    std::string path;
    long name_space = 0;
    route came;
    std::string scope_first;               // the first entry of the scope searched first for it
    std::vector<std::string> local_scope;  // the scope it was loaded with: itself first, or its opener's
    bool added_to_global = false;
    bool inherited = false;  // a forked child's: its parent had it
};

struct image {
    std::string program;                     // as the loader names it
    std::vector<std::string> global_scope;   // namespace 0's, at start-up
    std::vector<model_object> objects;       // in the order they came
    std::map<object_key, std::size_t> index;  // into objects
    std::map<object_key, std::map<object_key, bound>> bindings;  // by the referencing object
    bool started = false;        // its start-up scopes were seen
    bool saw_requests = false;   // the files category was on
    bool saw_scopes = false;     // the scopes category was on
    bool saw_bindings = false;   // the bindings category was on
    bool own_events = false;     // a forked child: loaded or bound anything itself
    bool ended = false;          // its program's exit handlers ran (the main program's fini)

    model_object* find(long ns, std::string_view path);
    const model_object* find(long ns, std::string_view path) const;
};

struct process_model {
    long pid = 0;
    bool forked = false;    // its lines came in another process's file: a fork without exec
    long forked_from = 0;   // its parent, when the file shows it; 0: not known
    std::vector<image> images;  // in exec order
    std::vector<unseen> problems;
    bool understood = false;  // at least one line the report uses
};

// Events of one file, in order, for the process `owner` named in the file's name.
class file_model {
public:
    explicit file_model(long owner, bool want_bindings);
    void add(const event& e);
    // The file ended; `ended_with_newline` false when its last line is cut off.
    void end(bool ended_with_newline);
    std::vector<process_model>& processes() { return processes_; }
    std::vector<long> writers() const;

private:
    struct per_pid {
        std::size_t process = 0;  // into processes_
        std::string requested;    // the last request's name, for the map that answers it
        route request;
        long request_space = 0;
        bool request_open = false;
        // Maps by namespace and file name, waiting for the object= line that names them.
        std::unordered_map<std::string, std::vector<route>> mapped;
        object_key listing;
        bool listing_set = false;
        bool in_initial = false;
    };
    process_model& process_of(long pid, const event& e);
    image& current(long pid);
    void new_image(long pid);
    std::vector<std::string> split_scope(std::string_view list) const;
    void known(std::string_view path);
    void problem(long pid, unseen_reason reason, std::string detail);

    long owner_;
    bool want_bindings_;
    std::vector<process_model> processes_;
    std::map<long, per_pid> states_;
    std::unordered_set<std::string> spaced_;  // named paths with a space
    std::size_t most_spaces_ = 0;
    long last_pid_ = 0;
    std::uint64_t line_number_ = 0;
};

}  // namespace report
