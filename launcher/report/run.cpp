// SPDX-License-Identifier: MIT
// The run: files fed as they grow, each closed file's processes judged at
// once, and what they found kept once however many processes found it.

#include "run.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <unordered_map>

#include "analysis.hpp"
#include "file_facts.hpp"
#include "model.hpp"
#include "tokenizer.hpp"

namespace report {

namespace {

// Writes the text by which two findings count as the same image. A field left out here would not
// tell images apart: intern keeps the first of them and drops the later one, so a new field that
// matters to the report must be added. The NUL bytes keep neighbouring strings from running
// together, as "ab","c" and "a","bc" would.
void key_of(std::ostringstream& k, const image_findings& f) {
    k << f.program << '\0' << static_cast<int>(f.interposer.state) << static_cast<int>(f.interposer.reason) << '\0'
      << f.interposer.before << '\0' << f.interposer.through << '\0' << f.interposer.next << '\0'
      << f.program_unreadable << f.ended << '\n';
    for (const auto& l : f.libraries) {
        k << l.module << l.path << '\0' << l.name_space << ' ' << static_cast<int>(l.state) << ' '
          << static_cast<int>(l.came.kind) << l.came.by << '\0' << l.came.requested << '\0'
          << static_cast<int>(l.hint.kind) << l.hint.name << '\0' << l.hint.before << '\0' << l.exposed;
        // The 'b' marks that bindings are present, so a library without them differs from one
        // whose counts are all zero.
        if (l.bindings) {
            k << 'b' << l.bindings->own << ' ' << l.bindings->libc;
            for (const auto& [t, n] : l.bindings->other_copies) k << t << '\0' << n << ' ';
        }
        k << '\n';
    }
    for (const auto& c : f.copies) k << c.path << '\0' << c.symbol << '\n';
}

}  // namespace

struct run::state {
    run_options options;
    analysis_options analysis;
    std::unique_ptr<file_facts_source> owned;
    // Points either at `owned` or at the caller's object, which the run does not own and which
    // must outlive it.
    file_facts_source* facts = nullptr;

    struct open_file {
        long pid = 0;
        file_model model;
        std::string partial;  // a line not yet ended
        bool closed = false;
        open_file(long p, bool bindings) : pid(p), model(p, bindings) {}
    };
    // A file_id is an index into this list, so entries are never erased, not even when closed.
    // Holding them by pointer keeps a reference to one valid while the list grows.
    std::vector<std::unique_ptr<open_file>> files;

    // What each process found, as indices into the distinct images.
    struct per_pid {
        std::vector<std::size_t> forked_images;  // from its parent's file, before any exec
        std::vector<std::size_t> own_images;     // from its own file
        std::vector<report::unseen> unseen;
        // 0 while no parent is known.
        long forked_from = 0;
        bool forked = false;
        bool in_own_file = false;
    };
    std::map<long, per_pid> pids;
    std::unordered_map<long, long> parents;  // seen by the runner
    std::unordered_map<std::string, std::size_t> image_index;
    // Only ever appended to, since image_index and the lists in per_pid refer to images by
    // position.
    std::vector<image_findings> images;

    // Returns the index of an equal image if there is one, else stores this one. The size taken
    // before the push is the new image's index: with three images stored, a fresh one gets 3.
    std::size_t intern(image_findings f) {
        std::ostringstream k;
        key_of(k, f);
        const auto [it, fresh] = image_index.try_emplace(k.str(), images.size());
        if (fresh) images.push_back(std::move(f));
        return it->second;
    }

    // Keeps one entry per reason; a later one with the same reason is dropped even if its detail
    // differs.
    static void add_unique(std::vector<report::unseen>& list, const report::unseen& u) {
        for (const auto& have : list)
            if (have.reason == u.reason) return;
        list.push_back(u);
    }

    void line(open_file& f, std::string_view text) { f.model.add(tokenize(text)); }

    // Turns a file into findings, once: a second call returns early, which lets finish close every
    // file without checking. The model is replaced at the end, so nothing may hold on to its
    // processes.
    void close(open_file& f, const file_note& note) {
        if (f.closed) return;
        // Text left in `partial` means the file stopped in the middle of a line. That piece is
        // still read as a line, but the model is told the end was not whole.
        const bool whole = f.partial.empty();
        if (!whole) {
            line(f, f.partial);
            f.partial.clear();
        }
        f.model.end(whole);
        for (auto& p : f.model.processes()) {
            // The runner's problems must be on the process before examine looks at it.
            for (const auto& u : note.problems) add_unique(p.problems, u);
            process_findings found = examine(p, *facts, analysis);
            // A forked child that did nothing of its own is its parent's copy.
            if (p.forked && found.images.empty() && found.unseen.empty()) continue;
            // One process id can turn up in two files, its parent's after a fork and its own after
            // an exec, so findings are added to the entry rather than replacing it.
            per_pid& entry = pids[p.pid];
            auto& target = p.forked ? entry.forked_images : entry.own_images;
            for (auto& im : found.images) target.push_back(intern(std::move(im)));
            for (const auto& u : found.unseen) add_unique(entry.unseen, u);
            if (p.forked) {
                entry.forked = true;
                if (entry.forked_from == 0) entry.forked_from = p.forked_from;
            } else {
                entry.in_own_file = true;
            }
        }
        f.model = file_model(f.pid, false);  // its memory goes now
        f.closed = true;
    }
};

run::run(run_options options, file_facts_source* facts) : s_(std::make_unique<state>()) {
    s_->options = std::move(options);
    s_->analysis.interposer_name = s_->options.interposer_name;
    s_->analysis.with_bindings = s_->options.with_bindings;
    if (facts == nullptr) {
        s_->owned = std::make_unique<elf_files>();
        facts = s_->owned.get();
    }
    s_->facts = facts;
}

// Defined here because `state` is incomplete in the header, and unique_ptr needs the full type to
// delete it.
run::~run() = default;

run::file_id run::open_file(long pid) {
    s_->files.push_back(std::make_unique<state::open_file>(pid, s_->options.with_bindings));
    return s_->files.size() - 1;
}

// Cuts the bytes into lines whatever the split: "ab" then "c\nd" gives the line "abc" and leaves
// "d" in `partial`. Bytes for a closed file are ignored, and an unknown id throws from at().
void run::feed(file_id file, std::string_view bytes) {
    auto& f = *s_->files.at(file);
    if (f.closed) return;
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            f.partial.append(bytes);
            return;
        }
        // A line that lies whole in `bytes` goes to the tokenizer without being copied into
        // `partial`.
        if (f.partial.empty()) {
            s_->line(f, bytes.substr(0, nl));
        } else {
            f.partial.append(bytes.substr(0, nl));
            s_->line(f, f.partial);
            f.partial.clear();
        }
        bytes.remove_prefix(nl + 1);
    }
}

// Useful only before the file is closed, as closing swaps in a new model.
std::vector<long> run::writers(file_id file) const { return s_->files.at(file)->model.writers(); }

void run::close_file(file_id file, const file_note& note) { s_->close(*s_->files.at(file), note); }

void run::add_text(std::string_view text, long pid, const file_note& note) {
    const auto id = open_file(pid);
    feed(id, text);
    close_file(id, note);
}

// Creates the entry if need be, so a process without any file still appears in the report.
void run::add_unseen(long pid, unseen why) { state::add_unique(s_->pids[pid].unseen, why); }

// Used only in finish, so it may come before or after the process's file is closed.
void run::add_parent(long pid, long parent) { s_->parents[pid] = parent; }

run_findings run::finish(std::optional<command_outcome> command) {
    // Files still open are closed with an empty note, so every process is in `pids` before
    // grouping starts.
    for (auto& f : s_->files) s_->close(*f, {});
    run_findings r;
    r.source = source_kind::run;
    r.command = command;
    r.with_bindings = s_->options.with_bindings;
    if (command && command->started) {
        // The lookup adds the command if no file mentioned it, so a started command always has a
        // place in the report.
        auto& entry = s_->pids[command->pid];
        if (!entry.in_own_file && entry.own_images.empty() && entry.forked_images.empty() && entry.unseen.empty())
            state::add_unique(entry.unseen, {unseen_reason::no_diagnostics, {}});
    }
    // The command's own process first, then the others by process id.
    std::vector<long> order;
    order.reserve(s_->pids.size());
    // Groups are numbered as they are first met, so this puts the command's group first. With
    // command 50 and others 12 and 70, the order is 50, 12, 70.
    if (command && s_->pids.count(command->pid)) order.push_back(command->pid);
    for (const auto& [pid, entry] : s_->pids)
        if (!command || pid != command->pid) order.push_back(pid);

    std::unordered_map<std::string, std::size_t> group_index;
    verdict overall = verdict::no_openssl;
    for (const long pid : order) {
        auto& entry = s_->pids.at(pid);
        if (entry.forked) {
            // The parent the runner saw wins over the one from the diagnostics. This has to
            // precede the key, which includes the parent.
            if (const auto p = s_->parents.find(pid); p != s_->parents.end()) entry.forked_from = p->second;
        }
        std::ostringstream k;
        // Processes with equal keys share a group. Indices can stand for images because equal
        // images were interned to one index. A child forked from 12 with forked image 0, own image
        // 2 and nothing unseen gives "112:0 |2 |".
        k << entry.forked << entry.forked_from << ':';
        for (const auto i : entry.forked_images) k << i << ' ';
        k << '|';
        for (const auto i : entry.own_images) k << i << ' ';
        k << '|';
        for (const auto& u : entry.unseen) k << static_cast<int>(u.reason) << u.detail << '\0';
        const auto [it, fresh] = group_index.try_emplace(k.str(), r.groups.size());
        if (fresh) {
            group g;
            g.what.forked = entry.forked;
            g.what.forked_from = entry.forked_from;
            for (const auto i : entry.forked_images) g.what.images.push_back(s_->images[i]);
            for (const auto i : entry.own_images) g.what.images.push_back(s_->images[i]);
            g.what.unseen = entry.unseen;
            // Needs the images and unseen reasons filled in above. Later members of the group have
            // the same findings, so the overall verdict takes in each group once.
            g.what.own_verdict = verdict_of(g.what, source_kind::run);
            overall = combine(overall, g.what.own_verdict);
            r.groups.push_back(std::move(g));
        }
        r.groups[it->second].pids.push_back(pid);
    }
    // Counts processes, not groups.
    r.processes = order.size();
    r.overall = overall;
    return r;
}

// `clash`, `unknown` and `allocator_split` pass only when no gate is set.
bool passes(gate g, verdict v) {
    switch (g) {
        case gate::none:
            return true;
        case gate::require_isolated:
            return v == verdict::isolated || v == verdict::no_openssl;
        case gate::require_no_clash:
            return v == verdict::isolated || v == verdict::no_openssl || v == verdict::not_isolated ||
                   v == verdict::no_clash;
    }
    // Reached only by a value outside the enum, which does not pass.
    return false;
}

const char* verdict_name(verdict v) {
    switch (v) {
        case verdict::clash: return "clash";
        case verdict::unknown: return "unknown";
        case verdict::not_isolated: return "not isolated";
        case verdict::isolated: return "isolated";
        case verdict::no_openssl: return "no openssl";
        case verdict::no_clash: return "no clash";
        case verdict::allocator_split: return "allocator split";
    }
    return "unknown";
}

const char* state_name(library_state s) {
    switch (s) {
        case library_state::isolated: return "isolated";
        case library_state::not_deep_bound: return "not deep-bound";
        case library_state::global: return "global";
        case library_state::own_copy: return "own copy";
        case library_state::clash: return "clash";
    }
    return "global";
}

}  // namespace report
