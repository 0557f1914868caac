// SPDX-License-Identifier: MIT
#include "interim_render.hpp"

#include <cstdio>
#include <sstream>

namespace inspect {

namespace {

// The text and JSON renderers both take their verdict words from here, so changing a string
// changes both outputs, and JSON readers see values with spaces such as "not isolated".
const char* verdict_text(report::verdict v) {
    switch (v) {
    case report::verdict::clash: return "clash";
    case report::verdict::unknown: return "unknown";
    case report::verdict::not_isolated: return "not isolated";
    case report::verdict::isolated: return "isolated";
    case report::verdict::no_openssl: return "no openssl";
    case report::verdict::no_clash: return "no clash";
    }
    // The switch has no default, so a compiler that checks enum switches can point out a verdict
    // added without a text. A value outside the enumerators lands here instead of running off the
    // end of the function, which would be undefined behaviour.
    return "unknown";
}

const char* state_text(report::library_state s) {
    switch (s) {
    case report::library_state::isolated: return "isolated";
    case report::library_state::not_deep_bound: return "not deep-bound";
    case report::library_state::global: return "global";
    case report::library_state::own_copy: return "own copy";
    case report::library_state::clash: return "clash";
    }
    return "unknown";
}

// Unlike the two functions above, this one has a default: reasons without a case of their own,
// such as no_memory and no_such_process, share its general wording.
const char* unseen_text(report::unseen_reason r) {
    switch (r) {
    case report::unseen_reason::exited_mid_read: return "exited while read";
    case report::unseen_reason::permission_denied: return "permission denied";
    case report::unseen_reason::foreign_class: return "not a 64-bit x86-64 process";
    case report::unseen_reason::unreadable_memory: return "memory not readable";
    default: return "not seen whole";
    }
}

// The state is tested before the reason, because the reason is used only to explain an interposer
// that is neither active nor unknown. The JSON renderer puts this same sentence in its "text"
// field, beside the bare state.
std::string interposer_text(const report::interposer_finding& i) {
    if (i.state == report::interposer_state::active)
        return i.through.empty() ? "active" : "active (through " + i.through + ")";
    if (i.state == report::interposer_state::unknown) return "unknown";
    switch (i.reason) {
    case report::inactive_reason::not_mapped: return "inactive (not mapped)";
    case report::inactive_reason::after_libc:
        return "inactive (mapped after " + i.before + ", which defines dlopen earlier in the main scope)";
    case report::inactive_reason::opened_late: return "inactive (loaded with dlopen after start-up)";
    default: return "inactive";
    }
}

// Returns the string with its surrounding quotes, so callers must not add their own.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative,
    // pass the test for control characters below and be escaped wrongly. As it is, they are copied
    // unchanged, which keeps multi-byte UTF-8 sequences intact.
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string interim_render_text(const report::run_findings& f) {
    std::ostringstream out;
    out << "loadinterposer-inspect: " << verdict_text(f.overall) << "\n";
    for (const auto& g : f.groups) {
        // Needs at least one pid in each group, since front() on an empty vector is undefined. The
        // remaining pids follow in brackets: 12, 15 and 20 give "process 12 (and 15, 20)".
        out << "process " << g.pids.front();
        if (g.pids.size() > 1) {
            out << " (and";
            for (std::size_t i = 1; i < g.pids.size(); ++i) out << (i > 1 ? ", " : " ") << g.pids[i];
            out << ")";
        }
        const auto& p = g.what;
        // The first image's program stands for the whole group, and the empty test must come
        // before front().
        out << ": " << (p.images.empty() ? std::string("unknown program") : p.images.front().program) << "\n";
        out << "  verdict: " << verdict_text(p.own_verdict) << "\n";
        if (!p.glibc_release.empty()) out << "  glibc: " << p.glibc_release << "\n";
        for (const auto& u : p.unseen) out << "  unknown: " << unseen_text(u.reason) << " (" << u.detail << ")\n";
        for (const auto& im : p.images) {
            out << "  interposer: " << interposer_text(im.interposer) << "\n";
            for (const auto& l : im.libraries) {
                out << "  " << (l.module ? "module" : "openssl") << ": " << l.path << " " << state_text(l.state);
                // Namespace 0 goes unmentioned here, while the JSON writes the number every time.
                if (l.name_space != 0) out << " (namespace " << l.name_space << ")";
                out << "\n";
                if (l.bindings) {
                    const auto& b = *l.bindings;
                    out << "    bindings: " << b.own << " into itself and its own OpenSSL, " << b.libc << " into libc";
                    for (const auto& [path, n] : b.other_copies) out << ", " << n << " into " << path;
                    // An absent count prints nothing, but a present count of zero prints "0 not
                    // yet bound". The JSON writes 0 for both.
                    if (b.not_yet_bound) out << "; " << *b.not_yet_bound << " not yet bound";
                    out << "\n";
                }
            }
            for (const auto& c : im.copies)
                out << "  note: " << c.path << ", early in the global scope, exports OpenSSL's own symbols (" << c.symbol
                    << ")\n";
        }
        if (p.started_before_preload)
            out << "  restart: it started before /etc/ld.so.preload named the interposer\n";
    }
    if (!f.not_read.empty()) {
        out << "not read: " << f.not_read.size() << (f.not_read.size() == 1 ? " process" : " processes");
        // The first entry follows a colon and later ones a comma, as in "not read: 2 processes: 7
        // (permission denied), 9 (exited while read)".
        for (std::size_t i = 0; i < f.not_read.size(); ++i)
            out << (i ? ", " : ": ") << f.not_read[i].first << " (" << unseen_text(f.not_read[i].second.reason) << ")";
        out << "\n";
    }
    return out.str();
}

// The JSON is assembled by hand on one line. Each array element writes its comma before itself
// unless its index is 0, so no trailing comma can appear; a new field must keep to that and pass
// free text through json_string.
std::string interim_render_json(const report::run_findings& f) {
    std::ostringstream out;
    out << "{\"verdict\":" << json_string(verdict_text(f.overall)) << ",\"source\":\"live\",\"processes\":" << f.processes
        << ",\"groups\":[";
    for (std::size_t gi = 0; gi < f.groups.size(); ++gi) {
        const auto& g = f.groups[gi];
        const auto& p = g.what;
        out << (gi ? "," : "") << "{\"verdict\":" << json_string(verdict_text(p.own_verdict)) << ",\"pids\":[";
        for (std::size_t i = 0; i < g.pids.size(); ++i) out << (i ? "," : "") << g.pids[i];
        // An empty release is still written, as "", where the text output drops the line.
        out << "],\"glibc\":" << json_string(p.glibc_release)
            << ",\"started_before_preload\":" << (p.started_before_preload ? "true" : "false") << ",\"unseen\":[";
        for (std::size_t i = 0; i < p.unseen.size(); ++i)
            out << (i ? "," : "") << "{\"reason\":" << json_string(unseen_text(p.unseen[i].reason))
                << ",\"detail\":" << json_string(p.unseen[i].detail) << "}";
        out << "],\"images\":[";
        for (std::size_t ii = 0; ii < p.images.size(); ++ii) {
            const auto& im = p.images[ii];
            out << (ii ? "," : "") << "{\"program\":" << json_string(im.program)
                << ",\"interposer\":{\"state\":"
                << (im.interposer.state == report::interposer_state::active     ? "\"active\""
                    : im.interposer.state == report::interposer_state::inactive ? "\"inactive\""
                                                                                : "\"unknown\"")
                << ",\"text\":" << json_string(interposer_text(im.interposer)) << "},\"libraries\":[";
            for (std::size_t li = 0; li < im.libraries.size(); ++li) {
                const auto& l = im.libraries[li];
                out << (li ? "," : "") << "{\"kind\":\"" << (l.module ? "module" : "openssl")
                    << "\",\"path\":" << json_string(l.path) << ",\"namespace\":" << l.name_space
                    << ",\"state\":" << json_string(state_text(l.state));
                // Without bindings the key is left out altogether, so a reader can tell that from
                // bindings whose counts are all zero.
                if (l.bindings) {
                    const auto& b = *l.bindings;
                    out << ",\"bindings\":{\"own\":" << b.own << ",\"libc\":" << b.libc << ",\"other_copies\":{";
                    // This loop has no index to test, so a flag marks the first entry. The paths
                    // become object keys and need escaping like any other string.
                    bool first = true;
                    for (const auto& [path, n] : b.other_copies) {
                        out << (first ? "" : ",") << json_string(path) << ":" << n;
                        first = false;
                    }
                    out << "},\"not_yet_bound\":" << b.not_yet_bound.value_or(0) << "}";
                }
                out << "}";
            }
            out << "],\"notes\":[";
            for (std::size_t ci = 0; ci < im.copies.size(); ++ci)
                out << (ci ? "," : "") << "{\"path\":" << json_string(im.copies[ci].path)
                    << ",\"symbol\":" << json_string(im.copies[ci].symbol) << "}";
            out << "]}";
        }
        // Closes the images array and then the group object; the image's own notes array and
        // object were closed inside the loop.
        out << "]}";
    }
    out << "],\"not_read\":[";
    for (std::size_t i = 0; i < f.not_read.size(); ++i)
        out << (i ? "," : "") << "{\"pid\":" << f.not_read[i].first
            << ",\"reason\":" << json_string(unseen_text(f.not_read[i].second.reason))
            << ",\"detail\":" << json_string(f.not_read[i].second.detail) << "}";
    out << "]}\n";
    return out.str();
}

}  // namespace inspect
