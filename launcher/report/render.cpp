// SPDX-License-Identifier: MIT
// Findings into words (text) or a document (JSON). The sentences live here
// only; the JSON carries the same findings as names and fields, made with a
// JSON library so that it is always valid, strict UTF-8.

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "run.hpp"

namespace report {

namespace {

using json = nlohmann::ordered_json;

}  // namespace

// The kernel's fixed numbering on x86-64, as glibc's sigabbrev_np gives it;
// not called, because the shipped programs run on glibc releases older than
// 2.32, which lack it.
std::string signal_name(int signal) {
    // Indexed by signal number: 11 gives "SIGSEGV" and 31 "SIGSYS". Slot 0 is null because no
    // signal has that number, so the entries must stay in place; a missing one would shift every
    // name after it.
    static constexpr const char* names[] = {
        nullptr, "HUP",  "INT",  "QUIT", "ILL",    "TRAP", "ABRT",  "BUS",  "FPE",  "KILL", "USR1",
        "SEGV",  "USR2", "PIPE", "ALRM", "TERM",   "STKFLT", "CHLD", "CONT", "STOP", "TSTP", "TTIN",
        "TTOU",  "URG",  "XCPU", "XFSZ", "VTALRM", "PROF", "WINCH", "POLL", "PWR",  "SYS"};
    // The lower bound keeps the null entry from being appended to a string, which would be
    // undefined. Numbers past the table, such as the real-time signals from 32 on, come out as
    // plain digits: 34 gives "34".
    if (signal > 0 && signal < static_cast<int>(std::size(names))) return std::string("SIG") + names[signal];
    return std::to_string(signal);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Plain char is signed on x86-64, so without the cast a byte such as 0xe2 would be negative
    // and the range tests below would fail.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // The caller must pass i below s.size(): the first byte is read before any length check.
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    // Bounds for the second byte alone. Some first bytes narrow them, and that is how overlong
    // forms, surrogates and values past the last code point are refused without decoding the
    // sequence.
    unsigned char lo = 0x80, hi = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII characters.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        // After 0xe0, a second byte below 0xa0 would encode a value under U+0800, which fits in
        // two bytes. After 0xed, one above 0x9f would encode a surrogate, U+D800 to U+DFFF.
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        // After 0xf0, a second byte below 0x90 would encode a value under U+10000, which fits in
        // three bytes. After 0xf4, one above 0x8f would pass U+10FFFF.
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        // What is left are continuation bytes standing alone (0x80 to 0xbf), 0xc0, 0xc1 and 0xf5
        // to 0xff.
        return 0;
    }
    // Must come before the reads of the later bytes. A string that ends in e2 82 asks for three
    // bytes and has two, so the result is 0 and nothing past the end is read.
    if (i + n > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    // The third and fourth bytes have the full continuation range whatever the first byte was.
    for (std::size_t k = 2; k < n; ++k)
        if (b(k) < 0x80 || b(k) > 0xbf) return 0;
    return n;
}

// A path for a terminal: control bytes (C0, DEL and C1) and bytes that are
// not UTF-8 as \xNN, so that no path can move the cursor or change colours.
std::string shown(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // A lower bound, since an escaped byte grows to two or four characters; the string still grows
    // as needed.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_length(s, i);
        // U+0080 to U+009F are valid UTF-8, written c2 80 to c2 9f, so the length test alone would
        // let these controls through. Testing n == 2 first also guarantees that s[i + 1] exists.
        const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
        // The backslash is escaped too. Otherwise a path that holds the four characters \x1b would
        // look the same as one that holds the single byte 0x1b.
        if (n == 0 || c < 0x20 || c == 0x7f || c1 || c == '\\') {
            // A C1 control is taken with both its bytes, so U+009B becomes \xc2\x9b. Otherwise one
            // byte is taken, and after an invalid one the scan resumes at the very next byte, so a
            // valid character behind it is kept.
            const std::size_t bad = c1 ? 2 : 1;
            for (std::size_t k = 0; k < bad; ++k) {
                const auto x = static_cast<unsigned char>(s[i + k]);
                if (x == '\\') {
                    out += "\\\\";
                } else {
                    out += "\\x";
                    // High half first: 0x1b gives 1 and then b.
                    out += hex[x >> 4];
                    out += hex[x & 15];
                }
            }
            i += bad;
        } else {
            // Valid sequences are copied whole, so names outside ASCII stay readable.
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Strict UTF-8 for the JSON: each byte that does not start a valid sequence
// becomes U+FFFD.
std::string utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            // These three bytes are U+FFFD itself in UTF-8. Only one input byte is skipped, so a
            // cut-off sequence e2 82 at the end becomes two replacement characters.
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// For fields where an empty string means that there is nothing to tell. Readers of the JSON then
// test for null and need not know that convention.
json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(utf8(s)); }

// These names are part of the JSON, so changing one changes what its readers see. The switch has
// no default, which lets a compiler that checks enum switches point out a newly added reason; the
// return after it serves only values outside the enum.
const char* reason_name(unseen_reason r) {
    switch (r) {
        case unseen_reason::nothing_understood: return "nothing_understood";
        case unseen_reason::cut_short: return "cut_short";
        case unseen_reason::ambiguous_line: return "ambiguous_line";
        case unseen_reason::other_user: return "other_user";
        case unseen_reason::unreadable: return "unreadable";
        case unseen_reason::still_running: return "still_running";
        case unseen_reason::debug_changed: return "debug_changed";
        case unseen_reason::no_diagnostics: return "no_diagnostics";
        case unseen_reason::program_unreadable: return "program_unreadable";
        case unseen_reason::exited_mid_read: return "exited_mid_read";
        case unseen_reason::permission_denied: return "permission_denied";
        case unseen_reason::foreign_class: return "foreign_class";
        case unseen_reason::unreadable_memory: return "unreadable_memory";
        case unseen_reason::no_such_process: return "no_such_process";
        case unseen_reason::no_memory: return "no_memory";
        case unseen_reason::link_map_mismatch: return "link_map_mismatch";
        case unseen_reason::over_limit: return "over_limit";
    }
    return "unreadable";
}

// Each text is a clause that follows a pid and a colon, hence the lower case and the missing full
// stop. The detail is escaped once here and put in where the sentence has room for it. Reasons
// such as still_running drop it in the text, while the JSON still carries it.
std::string reason_text(const unseen& u) {
    const std::string d = shown(u.detail);
    switch (u.reason) {
        case unseen_reason::nothing_understood: return "its diagnostics hold no line the report understands";
        case unseen_reason::cut_short: return "its diagnostics were cut short" + (d.empty() ? "" : " (" + d + ")");
        case unseen_reason::ambiguous_line:
            return "its diagnostics hold a line that cannot be read without ambiguity" + (d.empty() ? "" : " (" + d + ")");
        case unseen_reason::other_user:
            return "its diagnostics were written by another user" + (d.empty() ? "" : " (" + d + ")") +
                   ", so they are not trusted";
        case unseen_reason::unreadable: return "its diagnostics could not be read" + (d.empty() ? "" : ": " + d);
        case unseen_reason::still_running: return "it was still running when the report was made";
        case unseen_reason::debug_changed:
            // The model's detail for this reason is "scopes", "files" or "bindings", which reads
            // as "its scopes diagnostics are missing". The model keeps one problem of a kind for a
            // process, so a single category is named even if more were off.
            return "it changed LD_DEBUG, so its " + (d.empty() ? std::string("needed") : d) + " diagnostics are missing";
        case unseen_reason::no_diagnostics:
            return "it wrote no loader diagnostics (a static or set-user-ID program, or one started with a cleared "
                   "environment)";
        case unseen_reason::program_unreadable:
            return "its program " + d + " could not be read, so what it exports is not known";
        case unseen_reason::exited_mid_read: return "it ended while it was read";
        case unseen_reason::permission_denied: return "not allowed to read it" + (d.empty() ? "" : ": " + d);
        case unseen_reason::foreign_class:
            return "it is not a 64-bit x86-64 process, which this program cannot read" + (d.empty() ? "" : " (" + d + ")");
        case unseen_reason::unreadable_memory: return "its link map could not be read" + (d.empty() ? "" : ": " + d);
        case unseen_reason::no_such_process: return "no such process";
        case unseen_reason::no_memory: return "it has no memory to read (a kernel thread, or ended and not yet reaped)";
        case unseen_reason::link_map_mismatch:
            return "its link map does not match what the kernel shows mapped" + (d.empty() ? "" : ": " + d);
        case unseen_reason::over_limit: return "it holds more than the inspector reads" + (d.empty() ? "" : ": " + d);
    }
    return "not seen whole";
}

// Names for the JSON's route; route_text gives the same kinds as words.
const char* route_name(route_kind k) {
    switch (k) {
        case route_kind::at_start: return "at_start";
        case route_kind::needed: return "needed";
        case route_kind::opened: return "opened";
        case route_kind::opened_inside_isolated: return "opened_inside_isolated";
        case route_kind::unseen: return "unseen";
    }
    return "unseen";
}

// Says how the library came in, using the object that asked for it and, for a dlopen, the name
// that was passed. That name can differ from the path printed before it, for instance when it is a
// link or a bare file name.
std::string route_text(const library& l) {
    const route& r = l.came;
    switch (r.kind) {
        case route_kind::at_start:
            // The requester is empty when the model matched no request to the object, and naming
            // the object as its own requester would say nothing. Both cases get the plain wording.
            return r.by.empty() || r.by == l.path ? "loaded at start-up" : "needed by " + shown(r.by) + " at start-up";
        case route_kind::needed: return "needed by " + shown(r.by);
        case route_kind::opened: return "opened by " + shown(r.by) + " as \"" + shown(r.requested) + "\"";
        case route_kind::opened_inside_isolated:
            return "opened from inside the isolated " + shown(r.by) + " as \"" + shown(r.requested) + "\"";
        case route_kind::unseen: break;
    }
    return "came in unseen";
}

const char* hint_name(hint_kind k) {
    switch (k) {
        case hint_kind::none: return "none";
        case hint_kind::place_before_libc: return "place_before_libc";
        case hint_kind::open_by_name_first: return "open_by_name_first";
        case hint_kind::open_by_matching_name: return "open_by_matching_name";
    }
    return "none";
}

// Returns an empty string when there is no advice, and image_text then prints no hint line.
std::string hint_text(const hint& h) {
    switch (h.kind) {
        case hint_kind::none: return {};
        case hint_kind::place_before_libc: return "place the interposer before libc: preload it, or link it ahead of libc";
        case hint_kind::open_by_name_first:
            return "open " + shown(h.name) + " by its name before " + shown(h.before) + ", which needs it, is opened";
        case hint_kind::open_by_matching_name:
            // Here too, `before` and `name` may be filled. When `before` is set the order matters
            // as well as the name, so the text asks for a link to `name` to be opened ahead of
            // that object. When it is empty, the name alone is the advice.
            if (!h.before.empty())
                return "open it first through a name that contains libssl.so or libcrypto.so (a link to " +
                       shown(h.name) + ") before " + shown(h.before) + ", which needs it, is opened";
            return "open it by a name that contains libssl.so or libcrypto.so";
    }
    return {};
}

const char* interposer_state_name(interposer_state s) {
    switch (s) {
        case interposer_state::active: return "active";
        case interposer_state::inactive: return "inactive";
        case interposer_state::unknown: return "unknown";
    }
    return "unknown";
}

const char* inactive_name(inactive_reason r) {
    switch (r) {
        case inactive_reason::none: return "none";
        case inactive_reason::not_mapped: return "not_mapped";
        case inactive_reason::after_libc: return "after_libc";
        case inactive_reason::opened_late: return "opened_late";
        case inactive_reason::no_diagnostics: return "no_diagnostics";
    }
    return "none";
}

// Turns state, reason and the three object names into one phrase. Which names are read depends on
// the state: `through` and `next` when active, `before` and `through` for after_libc, and `before`
// alone when unknown.
std::string interposer_text(const interposer_finding& i) {
    switch (i.state) {
        case interposer_state::active: {
            std::string s = "active";
            if (!i.through.empty())
                s += " (through " + shown(i.through) +
                     ", which defines dlopen first and hands calls on to the next definition, this one)";
            // Independent of `through`: an interposer can have one definition ahead of it and
            // another behind it, and then both parts are printed.
            if (!i.next.empty()) s += "; it hands calls on to " + shown(i.next) + ", the next definition";
            return s;
        }
        case interposer_state::inactive:
            // A reason of none leaves this inner switch and falls to the bare "inactive" below it.
            switch (i.reason) {
                case inactive_reason::not_mapped: return "inactive (not mapped)";
                case inactive_reason::opened_late:
                    return "inactive (loaded with dlopen after start-up, so the process's dlopen is the C library's)";
                case inactive_reason::after_libc:
                    return "inactive (mapped after " + shown(i.before) +
                           ", which defines dlopen earlier in the main scope" +
                           (i.through.empty() ? std::string()
                                              : "; " + shown(i.through) + " defines it first and hands calls on to that one") +
                           ")";
                case inactive_reason::no_diagnostics:
                    return "inactive (no loader diagnostics: a static or set-user-ID program, or none was run)";
                case inactive_reason::none: break;
            }
            return "inactive";
        case interposer_state::unknown:
            // In this state `before` names an object ahead of the interposer that could not be
            // read, so whether it defines dlopen first is open.
            return i.before.empty() ? "unknown" : "unknown (" + shown(i.before) + ", ahead of it, could not be read)";
    }
    return "unknown";
}

// True when any program in the exec chain had an OpenSSL library, even if the last one did not.
// Modules do not count, since they are opened by OpenSSL and are not copies of it.
bool has_openssl(const process_findings& p) {
    return std::any_of(p.images.begin(), p.images.end(), [](const image_findings& im) {
        return std::any_of(im.libraries.begin(), im.libraries.end(), [](const library& l) { return !l.module; });
    });
}

// Writes a space before each pid, so callers end their label without one. With a limit of 10, ten
// pids are printed in full, and twelve as the first ten followed by " ...".
void pid_list(std::ostringstream& out, const std::vector<long>& pids, std::size_t limit) {
    std::size_t shown_count = 0;
    for (const long p : pids) {
        // The count is compared before it is raised, so the dots appear only when there is one
        // more pid than the limit allows.
        if (shown_count++ == limit) {
            out << " ...";
            break;
        }
        out << ' ' << p;
    }
}

// The functions a library calls in the C library itself while the global
// scope has another first: the allocator's as a split (memory one side
// allocates, the other frees), the rest as a note; what to do, once.
void bypassed_text(std::ostringstream& out, const std::vector<bypass>& bypassed) {
    // Grouped by the object whose definition the global scope gives first, so each such object
    // gets one line. Objects come out in path order, while the symbols keep the order in which the
    // library's references name them.
    std::map<std::string, std::vector<std::string>> split, others;
    // The conditional yields a reference to one of the two maps, so the symbol is stored in that
    // map and not in a copy.
    for (const auto& b : bypassed) (allocator_function(b.symbol) ? split : others)[b.by].push_back(b.symbol);
    for (const auto& [by, symbols] : split) {
        // If malloc and free are bypassed for /lib/a.so, the line reads "it uses the C library's
        // malloc, free; the process's global scope has /lib/a.so's".
        out << "    allocator split: it uses the C library's";
        for (std::size_t i = 0; i < symbols.size(); ++i) out << (i ? ", " : " ") << shown(symbols[i]);
        out << "; the process's global scope has " << shown(by) << "'s\n";
    }
    for (const auto& [by, symbols] : others) {
        out << "    note: it uses the C library's";
        for (std::size_t i = 0; i < symbols.size(); ++i) out << (i ? ", " : " ") << shown(symbols[i]);
        out << ", not " << shown(by) << "'s, which the rest of the process gets\n";
    }
    // Outside the loop, so the advice appears once for a library however many objects split its
    // allocator. Notes on other functions give no hint.
    if (!split.empty())
        out << "    hint: free what OpenSSL allocates only with OPENSSL_free, and call CRYPTO_set_mem_functions with the "
               "process's allocator right after opening libcrypto (OPENSSL_init_crypto's configuration names still "
               "go through the C library's strdup and free)\n";
}

// Prints one program of a process: link maps, interposer, then each library with the lines that
// belong to it, and last the copies in scope. `live` leaves out what only a run's diagnostics can
// tell.
void image_text(std::ostringstream& out, const image_findings& im, bool live) {
    // A live process's link maps, each namespace's in the loader's order.
    for (std::size_t i = 0; i < im.link_map.size();) {
        // The outer loop has no step of its own. The inner one prints the run of neighbours that
        // share this namespace and moves i past it; the first object always matches, so each round
        // advances. Findings from a run hold no link map and print nothing here.
        const long ns = im.link_map[i].name_space;
        out << "  link map, namespace " << ns << ":";
        for (; i < im.link_map.size() && im.link_map[i].name_space == ns; ++i)
            out << ' ' << shown(im.link_map[i].path.empty() ? std::string("(main program)") : im.link_map[i].path);
        out << "\n";
    }
    out << "  interposer: " << interposer_text(im.interposer) << "\n";
    for (const auto& l : im.libraries) {
        out << "  " << (l.module ? "module" : "openssl") << ": " << shown(l.path);
        // Namespace 0 is the ordinary case and goes unmentioned; a number appears only for objects
        // loaded with dlmopen.
        if (l.name_space != 0) out << " [namespace " << l.name_space << "]";
        out << " " << state_name(l.state);
        // How an object came in is learned from the loader's request and map lines, which a live
        // process does not offer.
        if (!live) out << "; " << route_text(l);
        out << "\n";
        // Absent counts mean that bindings were not looked at, which is different from counts of
        // zero, so the whole line is left out.
        if (l.bindings) {
            out << "    bindings: " << l.bindings->own << " into itself and its own OpenSSL, " << l.bindings->libc
                << " into libc";
            for (const auto& [t, n] : l.bindings->other_copies) out << ", " << n << " into " << shown(t);
            if (l.bindings->other_copies.empty()) out << ", none into another copy";
            // Tests whether the count is present, not whether it is above zero: a live process
            // with no lazy slot left shows "0 not yet bound".
            if (l.bindings->not_yet_bound) out << ", " << *l.bindings->not_yet_bound << " not yet bound";
            out << "\n";
        }
        if (l.exposed) out << "    clash: another copy of OpenSSL in the global scope comes before its own\n";
        bypassed_text(out, l.bypassed);
        const std::string h = hint_text(l.hint);
        if (!h.empty()) out << "    hint: " << h << "\n";
    }
    for (const auto& c : im.copies)
        out << "  note: " << shown(c.path) << ", early in the global scope, exports OpenSSL's own symbols ("
            << shown(c.symbol) << "): an OpenSSL library or module here that is not isolated binds that copy first\n";
}

}  // namespace

// Writes the report from the general to the particular: the overall verdict, the command's end,
// the summary, what was not seen, then one block for each group. A group stands for several
// processes, so the counts add up its pids.
std::string render_text(const run_findings& f) {
    const bool live = f.source == source_kind::live;
    std::ostringstream out;
    out << (live ? "loadinterposer inspect: " : "loadinterposer report: ") << verdict_name(f.overall) << "\n";
    if (f.command) {
        const auto& c = *f.command;
        // Tested first because a command that never started has no exit status either. If it ran
        // but neither a signal nor a status is known, no command line is printed.
        if (!c.started) {
            out << "command: could not be run\n";
        } else if (c.signal) {
            out << "command: killed by signal " << *c.signal << " (" << signal_name(*c.signal)
                << "); this is what was loaded up to then\n";
        } else if (c.exit_status) {
            out << "command: exited with status " << *c.exit_status << "\n";
        }
    }
    std::size_t with_openssl = 0, good = 0;
    std::vector<long> not_isolated, clash, unknown, split;
    for (const auto& g : f.groups) {
        // The lists go by verdict and are filled before the OpenSSL test below, so an unknown
        // process is named even when no OpenSSL library was seen in it.
        const verdict v = g.what.own_verdict;
        if (v == verdict::clash) clash.insert(clash.end(), g.pids.begin(), g.pids.end());
        if (v == verdict::unknown) unknown.insert(unknown.end(), g.pids.begin(), g.pids.end());
        if (v == verdict::not_isolated) not_isolated.insert(not_isolated.end(), g.pids.begin(), g.pids.end());
        if (v == verdict::allocator_split) split.insert(split.end(), g.pids.begin(), g.pids.end());
        if (!has_openssl(g.what)) continue;
        with_openssl += g.pids.size();
        // Counts both good verdicts, and the summary picks the word that suits the source. A
        // process with an allocator split has OpenSSL but is not counted as good; it is listed by
        // itself.
        if (v == verdict::isolated || v == verdict::no_clash) good += g.pids.size();
    }
    // Three isolated processes, one with pid 812 that clashes and one without OpenSSL give "5
    // processes seen, 4 with OpenSSL, 3 of them isolated; clash: 812". The total comes from the
    // findings; the other two numbers were added up above.
    out << "summary: " << f.processes << (f.processes == 1 ? " process" : " processes") << (live ? " read, " : " seen, ")
        << with_openssl << " with OpenSSL, " << good << " of them " << (live ? "without a clash" : "isolated");
    // Adds a labelled list to the summary line, or nothing when it is empty. The order of the
    // calls below is the order on the line.
    const auto list = [&](const char* label, const std::vector<long>& pids) {
        if (pids.empty()) return;
        out << "; " << label << ":";
        pid_list(out, pids, 50);
    };
    list("clash", clash);
    list("allocator split", split);
    list("unknown", unknown);
    list("not isolated", not_isolated);
    out << "\n";
    // Only what may be missing is said.
    std::vector<std::string> missing;
    // One entry for each reason, so a group with two reasons names its pids twice. The entries are
    // collected first because the heading is printed only if there is at least one.
    for (const auto& g : f.groups) {
        for (const auto& u : g.what.unseen) {
            std::ostringstream m;
            m << (g.pids.size() == 1 ? "process" : "processes");
            pid_list(m, g.pids, 10);
            m << ": " << reason_text(u);
            missing.push_back(m.str());
        }
    }
    if (!missing.empty()) {
        out << "not seen whole:";
        for (std::size_t i = 0; i < missing.size(); ++i) out << (i ? ";" : "") << " " << missing[i];
        out << "\n";
    }
    // Processes that write no diagnostics are not seen at all; that may be
    // so only where a program ended without its exit handlers (an exec).
    const bool may_be_missing = std::any_of(f.groups.begin(), f.groups.end(), [](const group& g) {
        // The emptiness test must come first, as back() on an empty vector is undefined. Only the
        // last program is asked: an earlier one was replaced by an exec, and its successor is in
        // the list.
        return !g.what.images.empty() && !g.what.images.back().ended;
    });
    if (!live && may_be_missing)
        out << "not seen: processes started with a cleared environment (env -i) or with LD_DEBUG or LD_DEBUG_OUTPUT "
               "changed, set-user-ID and set-group-ID programs, and static programs write no loader diagnostics; a "
               "program here ended without its exit handlers (an exec, a signal or _exit), so what it ran next may be "
               "one of them\n";
    if (!f.not_read.empty()) {
        out << "not read: " << f.not_read.size() << (f.not_read.size() == 1 ? " process" : " processes") << " (";
        for (std::size_t i = 0; i < f.not_read.size(); ++i)
            out << (i ? "; " : "") << f.not_read[i].first << ": " << reason_text(f.not_read[i].second);
        out << ")";
        // Processes in not_read belong to no group, so the reader is told that the verdict says
        // nothing about them.
        if (live) out << "; the verdict covers only the processes read";
        out << "\n";
    }
    for (const auto& g : f.groups) {
        const process_findings& p = g.what;
        // The command line above has already said that it could not be run, so a block with no
        // program in it would add nothing.
        if (p.images.empty() && f.command && !f.command->started) continue;
        if (g.pids.size() == 1) {
            out << "process " << g.pids.front();
        } else {
            out << g.pids.size() << " processes";
            pid_list(out, g.pids, 20);
        }
        // The parent is tested before the flag because zero has two meanings: with `forked` set
        // the parent could not be told, as when another child had forked earlier in the same file,
        // and without it there was no fork.
        if (p.forked_from != 0) {
            out << " (forked from " << p.forked_from << ")";
        } else if (p.forked) {
            out << " (forked; the diagnostics do not show from which process)";
        }
        out << ":";
        // An exec chain reads "process 7: /bin/a, then /bin/b"; with no image there is nothing to
        // join, and this is said instead.
        if (p.images.empty()) out << " no program seen";
        for (std::size_t i = 0; i < p.images.size(); ++i)
            out << (i ? ", then " : " ") << (p.images[i].program.empty() ? "unknown program" : shown(p.images[i].program));
        out << "\n  verdict: " << verdict_name(p.own_verdict) << "\n";
        if (!p.glibc_release.empty()) out << "  glibc: " << shown(p.glibc_release) << "\n";
        if (p.started_before_preload)
            out << "  note: it maps OpenSSL without the interposer, which /etc/ld.so.preload names: it started "
                   "before that was enabled; restart it\n";
        for (std::size_t i = 0; i < p.images.size(); ++i) {
            // The heading is needed only for an exec chain, to tell whose interposer and libraries
            // follow. Numbers start at 1 and follow the order of the chain printed above.
            if (p.images.size() > 1) out << "  program " << i + 1 << ": " << shown(p.images[i].program) << "\n";
            image_text(out, p.images[i], live);
        }
    }
    return out.str();
}

std::string render_json(const run_findings& f) {
    // The ordered JSON type keeps keys in the order in which they are set, so moving an assignment
    // below moves its field in the output.
    json doc;
    doc["verdict"] = verdict_name(f.overall);
    doc["source"] = f.source == source_kind::live ? "live" : "run";
    if (f.command) {
        const auto& c = *f.command;
        json cmd;
        cmd["pid"] = c.pid;
        cmd["started"] = c.started;
        // Both this and the signal are written even when absent, as null. A command that never
        // started has null in both, and `started` tells that case apart.
        cmd["exit_status"] = c.exit_status ? json(*c.exit_status) : json(nullptr);
        cmd["signal"] = c.signal ? json(*c.signal) : json(nullptr);
        doc["command"] = cmd;
    } else {
        doc["command"] = nullptr;
    }
    doc["with_bindings"] = f.with_bindings;
    doc["processes_seen"] = f.processes;
    // Set to an array at once because a default json value is null: with nothing to report,
    // readers get [] and can loop without a test. The other lists below begin the same way.
    json not_seen = json::array();
    for (const auto& g : f.groups)
        for (const auto& u : g.what.unseen)
            not_seen.push_back({{"pids", g.pids}, {"reason", reason_name(u.reason)}, {"detail", text_or_null(u.detail)}});
    doc["not_seen"] = not_seen;
    json not_read = json::array();
    for (const auto& [pid, u] : f.not_read)
        not_read.push_back({{"pid", pid}, {"reason", reason_name(u.reason)}, {"detail", text_or_null(u.detail)}});
    doc["not_read"] = not_read;
    // The same test as in the text, as a flag. It is false for a live source, where the processes
    // are read directly and do not have to write diagnostics.
    doc["may_be_missing"] = f.source == source_kind::run &&
                            std::any_of(f.groups.begin(), f.groups.end(), [](const group& g) {
                                return !g.what.images.empty() && !g.what.images.back().ended;
                            });
    json processes = json::array();
    for (const auto& g : f.groups) {
        const process_findings& p = g.what;
        json pj;
        pj["verdict"] = verdict_name(p.own_verdict);
        pj["pids"] = g.pids;
        pj["forked"] = p.forked;
        // Null stands for both cases of zero; `forked` beside it tells an unknown parent from no
        // fork at all.
        pj["forked_from"] = p.forked_from != 0 ? json(p.forked_from) : json(nullptr);
        pj["glibc_release"] = text_or_null(p.glibc_release);
        pj["started_before_preload"] = p.started_before_preload;
        // Repeats this group's entries from not_seen, without the pids, so that a process object
        // can be read by itself.
        json unseen_list = json::array();
        for (const auto& u : p.unseen)
            unseen_list.push_back({{"reason", reason_name(u.reason)}, {"detail", text_or_null(u.detail)}});
        pj["unseen"] = unseen_list;
        json images = json::array();
        for (const auto& im : p.images) {
            json ij;
            ij["program"] = text_or_null(im.program);
            ij["ended"] = im.ended;
            ij["interposer"] = {{"state", interposer_state_name(im.interposer.state)},
                                {"reason", im.interposer.reason == inactive_reason::none
                                               ? json(nullptr)
                                               : json(inactive_name(im.interposer.reason))},
                                {"before", text_or_null(im.interposer.before)},
                                {"through", text_or_null(im.interposer.through)},
                                {"next", text_or_null(im.interposer.next)}};
            json libs = json::array();
            for (const auto& l : im.libraries) {
                json lj;
                // Goes through utf8() and not shown(): the JSON writer does its own escaping, and
                // terminal escapes would become part of the path's text.
                lj["path"] = utf8(l.path);
                lj["state"] = state_name(l.state);
                lj["kind"] = l.module ? "module" : "openssl";
                lj["namespace"] = l.name_space;
                // Written for both sources, while the text leaves it out for live processes; a
                // route that is not known has the kind "unseen".
                lj["route"] = {{"kind", route_name(l.came.kind)},
                               {"by", text_or_null(l.came.by)},
                               {"requested", text_or_null(l.came.requested)}};
                // One null in place of an object whose kind is "none", so readers test a single
                // value.
                lj["hint"] = l.hint.kind == hint_kind::none
                                 ? json(nullptr)
                                 : json({{"kind", hint_name(l.hint.kind)},
                                         {"name", text_or_null(l.hint.name)},
                                         {"before", text_or_null(l.hint.before)}});
                lj["exposed"] = l.exposed;
                json bypassed = json::array();
                for (const auto& b : l.bypassed)
                    bypassed.push_back({{"symbol", utf8(b.symbol)}, {"by", utf8(b.by)},
                                        {"allocator", allocator_function(b.symbol)}});
                lj["bypassed"] = bypassed;
                if (l.bindings) {
                    // Begins as an object, so that "no other copy" is written as {} and not as
                    // null.
                    json copies = json::object();
                    for (const auto& [t, n] : l.bindings->other_copies) copies[utf8(t)] = n;
                    lj["bindings"] = {{"own", l.bindings->own},
                                      {"libc", l.bindings->libc},
                                      {"other_copies", copies},
                                      {"not_yet_bound", l.bindings->not_yet_bound ? json(*l.bindings->not_yet_bound)
                                                                                  : json(nullptr)}};
                } else {
                    // Null means that bindings were not counted; zeros inside an object mean that
                    // they were.
                    lj["bindings"] = nullptr;
                }
                libs.push_back(lj);
            }
            ij["libraries"] = libs;
            json copies = json::array();
            for (const auto& c : im.copies) copies.push_back({{"path", utf8(c.path)}, {"symbol", utf8(c.symbol)}});
            ij["copies"] = copies;
            json links = json::array();
            // The main program's entry may have an empty path, which stays an empty string here;
            // the text puts "(main program)" in its place.
            for (const auto& o : im.link_map) links.push_back({{"namespace", o.name_space}, {"path", utf8(o.path)}});
            ij["link_map"] = links;
            images.push_back(ij);
        }
        pj["images"] = images;
        processes.push_back(pj);
    }
    doc["processes"] = processes;
    // Every string went through utf8() above; replace is a second guard.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace report
