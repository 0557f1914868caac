// The loader's diagnostics, read back into processes and objects, and the
// report made of them. The format differs a little between glibc releases, so
// every line is matched on its own and anything unknown is passed over.

#include "report.hpp"

#include <elf.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>

namespace report {

namespace {

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

template <typename T>
bool read_at(std::ifstream& in, std::uint64_t offset, T& value) {
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

std::string read_string(std::ifstream& in, std::uint64_t offset) {
    in.seekg(static_cast<std::streamoff>(offset));
    std::string s;
    for (char c; in.get(c) && c != '\0';) s += c;
    return s;
}

// A name that OpenSSL's libraries go by: libssl or libcrypto, then the
// shared-object suffix or a vendor's tag (libssl-1a2b3c.so.3). Not NSS's
// libssl3.so.
bool openssl_name(const std::string& name) {
    static const std::regex pattern(R"(^lib(ssl|crypto)(\.so|[-_][^/]*\.so)([.].*)?$)");
    return std::regex_match(base_name(name), pattern);
}

}  // namespace

std::optional<elf_facts> read_elf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in || !read_at(in, 0, header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return std::nullopt;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (unsigned i = 0; i < header.e_shnum; ++i)
        if (!read_at(in, header.e_shoff + i * sizeof(Elf64_Shdr), sections[i])) return std::nullopt;
    elf_facts facts;
    for (const auto& s : sections) {
        if (s.sh_link >= sections.size()) continue;
        const auto& strings = sections[s.sh_link];
        if (s.sh_type == SHT_DYNAMIC) {
            for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= s.sh_size; at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry{};
                if (!read_at(in, s.sh_offset + at, entry) || entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_SONAME) facts.soname = read_string(in, strings.sh_offset + entry.d_un.d_val);
            }
        } else if (s.sh_type == SHT_DYNSYM) {
            for (std::uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= s.sh_size; at += sizeof(Elf64_Sym)) {
                Elf64_Sym sym{};
                if (!read_at(in, s.sh_offset + at, sym)) break;
                const auto bind = ELF64_ST_BIND(sym.st_info);
                if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) &&
                    ELF64_ST_TYPE(sym.st_info) == STT_FUNC && read_string(in, strings.sh_offset + sym.st_name) == "dlopen")
                    facts.defines_dlopen = true;
            }
        }
    }
    return facts;
}

std::vector<image> parse(const std::string& text, int pid) {
    static const std::regex line_re(R"(^\s*(\d+):\s?(.*)$)");
    static const std::regex request_re(R"(^file=(.*) \[(\d+)\];\s+(needed|dynamically loaded) by (.*) \[(\d+)\]\s*$)");
    static const std::regex mapped_re(R"(^file=(.*) \[(\d+)\];\s+generating link map\s*$)");
    static const std::regex object_re(R"(^object=(.*) \[(\d+)\]\s*$)");
    static const std::regex scope_re(R"(^\s*scope (\d+): (.*)$)");
    static const std::regex global_re(R"(^add (.*) \[(\d+)\] to global scope\s*$)");

    std::vector<image> images;
    // Per process id: the image its lines now belong to, the requests whose
    // objects are yet to be named, and the object whose scopes are listed.
    struct state {
        std::size_t current = 0;
        std::deque<arrival> requested;
        std::deque<arrival> mapped;  // requests whose link maps were made
        std::string listing;
        bool in_initial = false;
    };
    std::map<int, state> states;

    const auto open_image = [&](int who, state& st) {
        image im;
        im.pid = who;
        im.forked_from = who == pid ? 0 : pid;
        images.push_back(im);
        st = state{};
        st.current = images.size() - 1;
    };
    // A forked child's lines start from what its parent had at the fork.
    const auto image_of = [&](int who) -> image& {
        auto it = states.find(who);
        if (it == states.end()) {
            state st;
            if (who != pid && states.count(pid)) {
                image copy = images[states[pid].current];
                copy.pid = who;
                copy.forked_from = pid;
                copy.own_events = false;
                images.push_back(copy);
                st.current = images.size() - 1;
            } else {
                open_image(who, st);
            }
            it = states.emplace(who, st).first;
        }
        return images[it->second.current];
    };
    const auto add_object = [](image& im, const std::string& path, const arrival& came) -> object& {
        auto [it, fresh] = im.objects.try_emplace(path);
        if (fresh) {
            it->second.path = path;
            it->second.came = came;
            im.order.push_back(path);
        }
        return it->second;
    };

    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) {
        std::smatch m;
        if (!std::regex_match(raw, m, line_re)) continue;
        const int who = std::stoi(m[1]);
        const std::string line = m[2];
        image* im = &image_of(who);
        state& st = states[who];

        if (std::regex_match(line, m, request_re)) {
            const std::string by = m[4];
            // A program the process exec'd: its start-up requests name an
            // object the image so far neither has nor is loading.
            const auto loading = [&](const std::deque<arrival>& q) {
                return std::any_of(q.begin(), q.end(),
                                   [&](const arrival& r) { return base_name(r.requested) == base_name(by); });
            };
            if (im->started && m[3] == "needed" && !im->objects.count(by) && by != im->program &&
                !loading(st.mapped) && !loading(st.requested)) {
                open_image(who, st);
                im = &images[st.current];
            }
            im->own_events = true;
            arrival a;
            a.kind = m[3] == "needed" ? (im->started ? arrival::needed : arrival::at_start) : arrival::opened;
            a.requested = m[1];
            a.by = by;
            if (!im->started && a.kind == arrival::at_start && im->program.empty()) im->program = by;
            st.requested.push_back(a);
        } else if (std::regex_match(line, m, mapped_re)) {
            // Pair the map with its request; one without is the program that
            // the loader was asked to run.
            arrival a;
            const std::string name = m[1];
            const auto it = std::find_if(st.requested.begin(), st.requested.end(),
                                         [&](const arrival& r) { return r.requested == name; });
            if (it != st.requested.end()) {
                a = *it;
                st.requested.erase(it);
            } else {
                if (im->started) {
                    open_image(who, st);
                    im = &images[st.current];
                }
                a.kind = arrival::at_start;
                a.requested = name;
                im->program = name;
            }
            st.mapped.push_back(a);
        } else if (line == "Initial object scopes") {
            if (im->started) {
                open_image(who, st);
                im = &images[st.current];
            }
            st.in_initial = true;
        } else if (std::regex_match(line, m, object_re)) {
            const std::string path = m[1];
            st.listing = path;
            if (!im->objects.count(path)) {
                // Name the object after the request it answers: the first
                // mapped request with the same file name.
                arrival a;
                const auto it = std::find_if(st.mapped.begin(), st.mapped.end(), [&](const arrival& r) {
                    return base_name(r.requested) == base_name(path);
                });
                if (it != st.mapped.end()) {
                    a = *it;
                    st.mapped.erase(it);
                } else if (st.in_initial) {
                    a.kind = arrival::at_start;
                }
                add_object(*im, path, a);
            }
        } else if (std::regex_match(line, m, scope_re)) {
            if (st.listing.empty() || m[1] != "0") continue;
            std::vector<std::string> scope;
            std::istringstream words(m[2]);
            for (std::string w; words >> w;) scope.push_back(w);
            im->objects[st.listing].first_scope = scope;
            if (st.in_initial && im->global_scope.empty()) {
                im->global_scope = scope;
                if (!scope.empty() && (im->program.empty() || base_name(scope[0]) == base_name(im->program)))
                    im->program = scope[0];
            }
        } else if (std::regex_match(line, m, global_re)) {
            im->own_events = true;
            if (im->objects.count(m[1])) im->objects[m[1]].added_to_global = true;
        } else if (line.rfind("initialize program:", 0) == 0 || line.rfind("transferring control:", 0) == 0) {
            if (st.in_initial) im->started = true;
            st.in_initial = false;
            st.listing.clear();
        } else if (line.empty()) {
            st.listing.clear();
        }
        if (st.in_initial && !im->global_scope.empty()) im->started = true;
    }
    return images;
}

namespace {

bool in_list(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}

bool is_openssl(const object& o) {
    if (openssl_name(o.path) || openssl_name(o.came.requested)) return true;
    const auto facts = read_elf(o.path);
    return facts && openssl_name(facts->soname);
}

// The object's own scope is searched before the global scope, which starts
// with the main program.
bool binds_deep(const image& im, const object& o) {
    return !o.first_scope.empty() && !im.global_scope.empty() && o.first_scope.front() != im.global_scope.front();
}

bool isolated(const image& im, const object& o) {
    return binds_deep(im, o) && !o.added_to_global && !in_list(im.global_scope, o.path);
}

// Whether the interposer receives the process's dlopen calls, and if not why.
std::string interposer_state(const image& im, const std::string& name) {
    std::string ours;
    for (const auto& path : im.order)
        if (base_name(path) == name) ours = path;
    if (ours.empty()) return "inactive (not mapped)";
    for (const auto& path : im.global_scope) {
        if (path == ours) return "active";
        const auto facts = read_elf(path);
        if (facts && facts->defines_dlopen)
            return "inactive (mapped after " + path + ", which defines dlopen earlier in the main scope)";
    }
    return "inactive (loaded with dlopen after start-up, so the process's dlopen is the C library's)";
}

std::string describe_arrival(const image& im, const object& o) {
    const arrival& a = o.came;
    switch (a.kind) {
        case arrival::at_start:
            return a.by.empty() || a.by == o.path ? "loaded at start-up" : "needed by " + a.by + " at start-up";
        case arrival::needed:
            return "needed by " + a.by;
        case arrival::opened: {
            const auto opener = im.objects.find(a.by);
            if (opener != im.objects.end() && is_openssl(opener->second) && binds_deep(im, opener->second))
                return "opened from inside the isolated " + a.by + " as \"" + a.requested + "\"";
            return "opened by " + a.by + " as \"" + a.requested + "\"";
        }
        case arrival::unknown:
            break;
    }
    return "came in unseen";
}

std::string hint(const image& im, const object& o, bool interposer_active) {
    const arrival& a = o.came;
    if (!interposer_active) return "place the interposer before libc: preload it, or link it ahead of libc";
    if (a.kind == arrival::needed) {
        // libcrypto under a global libssl: the hint on libssl's line covers it.
        const auto needer = im.objects.find(a.by);
        if (needer != im.objects.end() && is_openssl(needer->second)) return {};
        const std::string name = a.requested.empty() ? base_name(o.path) : base_name(a.requested);
        return "open " + name + " by its name before " + a.by + ", which needs it, is opened";
    }
    if (a.kind == arrival::opened) {
        const auto opener = im.objects.find(a.by);
        if (opener != im.objects.end() && binds_deep(im, opener->second)) return {};
        if (a.requested.find("libssl.so") == std::string::npos && a.requested.find("libcrypto.so") == std::string::npos)
            return "open it by a name that contains libssl.so or libcrypto.so";
    }
    return {};
}

std::string signal_name(int signal) {
    const char* abbrev = sigabbrev_np(signal);
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signal);
}

}  // namespace

std::string render(const std::vector<image>& images, const outcome& command, const std::string& interposer_name) {
    std::ostringstream out;
    out << "loadinterposer report: ";
    if (command.signal != 0) {
        out << "the command was killed by signal " << command.signal << " (" << signal_name(command.signal)
            << "); this is what was loaded up to then\n";
    } else {
        out << "the command exited with status " << command.exit_status << "\n";
    }
    bool top_seen = false;
    for (const auto& im : images) top_seen = top_seen || (im.pid == command.pid && im.forked_from == 0);
    if (!top_seen) {
        out << "process " << command.pid << ": the command\n"
            << "  interposer: inactive (no loader diagnostics: a static or set-user-ID program, or none was run)\n";
    }
    for (const auto& im : images) {
        if (im.objects.empty() && im.global_scope.empty()) continue;
        // A forked child is its parent until it loads something of its own.
        if (im.forked_from != 0 && !im.own_events) continue;
        out << "process " << im.pid;
        if (im.forked_from != 0) out << " (forked from " << im.forked_from << ")";
        out << ": " << (im.program.empty() ? "unknown program" : im.program) << "\n";
        const std::string state = interposer_state(im, interposer_name);
        out << "  interposer: " << state << "\n";
        for (const auto& path : im.order) {
            const object& o = im.objects.at(path);
            const auto opener = im.objects.find(o.came.by);
            const bool module = o.came.kind == arrival::opened && opener != im.objects.end() && is_openssl(opener->second);
            if (!is_openssl(o) && !module) continue;
            const bool iso = isolated(im, o);
            out << "  " << (module && !is_openssl(o) ? "module" : "openssl") << ": " << path << " "
                << (iso ? "isolated" : "global") << "; " << describe_arrival(im, o) << "\n";
            if (!iso && is_openssl(o)) {
                const std::string h = hint(im, o, state == "active");
                if (!h.empty()) out << "    hint: " << h << "\n";
            }
        }
    }
    return out.str();
}

}  // namespace report
