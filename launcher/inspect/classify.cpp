// SPDX-License-Identifier: MIT
#include "classify.hpp"

#include "analysis.hpp"
#include "limits.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

namespace inspect {

namespace {

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view directory_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The object's file as the kernel shows it mapped, which the process cannot
// rename; a made-up snapshot (the tests') gives only the path.
const std::string& file_of(const object& o) { return o.file.empty() ? o.path : o.file; }

bool is_openssl(const object& o) {
    return report::openssl_name(file_of(o)) || (o.image && report::openssl_name(o.image->facts.soname));
}

bool exports_openssl(const object& o) { return o.image && !o.image->facts.openssl_export.empty(); }

// The sonames of the C library, the loader and their stubs.
bool platform_soname(std::string_view soname) {
    for (std::string_view n : {"libc.so.6", "libdl.so.2", "libpthread.so.0", "ld-linux-x86-64.so.2"})
        if (soname == n) return true;
    return false;
}

std::vector<std::string> words(const std::string& text, std::string_view separators) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(separators, at);
        if (start == std::string::npos) break;
        auto end = text.find_first_of(separators, start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

// The objects of one namespace by every name a DT_NEEDED entry, LD_PRELOAD
// or /etc/ld.so.preload can give them: a path is an object's file's path, a
// bare name its file name or soname, all as its file and the kernel's
// mappings give them, never the link map's name, which the process can
// rewrite. Each name lists its objects in link-map order, so a lookup costs
// no scan of the namespace.
class name_index {
public:
    name_index(const snapshot& s, const std::vector<std::size_t>& members) {
        for (const auto i : members) {
            const auto& o = s.objects[i];
            const std::string& file = file_of(o);
            by_path_[file].push_back(i);
            by_bare_name_[std::string(base_name(file))].push_back(i);
            if (o.image && !o.image->facts.soname.empty() && o.image->facts.soname != base_name(file))
                by_bare_name_[o.image->facts.soname].push_back(i);
        }
    }
    // The objects NAME names, in link-map order.
    const std::vector<std::size_t>& named(std::string_view name) const {
        static const std::vector<std::size_t> none;
        const auto& by = name.find('/') != std::string_view::npos ? by_path_ : by_bare_name_;
        const auto it = by.find(std::string(name));
        return it == by.end() ? none : it->second;
    }

private:
    std::unordered_map<std::string, std::vector<std::size_t>> by_path_, by_bare_name_;
};

// How many of namespace 0's objects, from its start, the loader mapped at
// start-up: the main program, the vDSO and the loader, the preloaded
// libraries and the DT_NEEDED closure of all of them. dlopen appends after
// them, so the first object outside that set ends the start-up part.
std::size_t startup_count(const snapshot& s, const std::vector<std::size_t>& ns0) {
    std::vector<std::string> wanted;
    if (s.ld_preload) wanted = words(*s.ld_preload, " :");
    if (s.system_preload)
        for (auto& w : words(*s.system_preload, " \t\n:")) wanted.push_back(std::move(w));
    std::set<std::size_t> in;
    const auto add_needed = [&](std::size_t index) {
        if (const auto& img = s.objects[index].image)
            for (const auto& n : img->needed) wanted.push_back(n);
    };
    if (!ns0.empty()) {
        in.insert(ns0.front());
        add_needed(ns0.front());
        // The loader maps the preloaded libraries right after the main
        // program (and the vDSO), before anything the program needs: they
        // are known so even where the environment does not name them (ld.so
        // --preload, or a process that wrote its title over its
        // environment).
        const auto& program = s.objects[ns0.front()].image;
        const std::set<std::string_view> program_needs =
            program ? std::set<std::string_view>(program->needed.begin(), program->needed.end())
                    : std::set<std::string_view>();
        const auto needed = [&](const object& o) {
            return program_needs.count(file_of(o)) || program_needs.count(base_name(file_of(o))) ||
                   (o.image && program_needs.count(o.image->facts.soname));
        };
        for (std::size_t k = 1; program && !program->needed.empty() && k < ns0.size(); ++k) {
            const auto& o = s.objects[ns0[k]];
            if (o.vdso) continue;
            if ((o.image && o.image->r_debug_value) || needed(o)) break;
            in.insert(ns0[k]);
            add_needed(ns0[k]);
        }
    }
    // Each name takes the first object it names that is not yet taken; the
    // taken ones only grow, so each list is walked once over all names.
    const name_index index(s, ns0);
    std::unordered_map<const std::vector<std::size_t>*, std::size_t> cursor;
    for (std::size_t done = 0; done < wanted.size(); ++done) {
        const auto& list = index.named(wanted[done]);
        auto& at = cursor[&list];
        while (at < list.size() && in.count(list[at])) ++at;
        if (at == list.size()) continue;
        in.insert(list[at]);
        add_needed(list[at]);
    }
    std::size_t n = 0;
    for (const auto index_in_ns : ns0) {
        const auto& o = s.objects[index_in_ns];
        if (!in.count(index_in_ns) && !o.vdso && !(o.image && o.image->r_debug_value)) break;
        ++n;
    }
    return n;
}

report::interposer_finding interposer(const snapshot& s, const std::vector<std::size_t>& ns0, std::size_t startup,
                                      const classify_options& options) {
    report::interposer_finding f;
    f.state = report::interposer_state::inactive;
    const auto is_interposer = [&](std::size_t index) {
        return base_name(file_of(s.objects[index])) == options.interposer_name;
    };
    const auto at = std::find_if(ns0.begin(), ns0.end(), is_interposer);
    if (at == ns0.end()) {
        f.reason = report::inactive_reason::not_mapped;
        return f;
    }
    if (static_cast<std::size_t>(at - ns0.begin()) >= startup) {
        f.reason = report::inactive_reason::opened_late;
        return f;
    }
    // The global scope is the start-up objects in this order: the first
    // dlopen in it is the one every caller gets. An earlier definition that
    // looks up a next one (a sanitizer runtime) hands the calls on.
    bool found = false;
    for (std::size_t i = 0; i < startup; ++i) {
        const auto& o = s.objects[ns0[i]];
        if (!o.image || !o.image->facts.defines_dlopen) continue;
        if (!found && is_interposer(ns0[i])) {
            found = true;
            f.state = report::interposer_state::active;
            f.reason = report::inactive_reason::none;
            continue;
        }
        if (found) {
            if (!report::platform_name(o.path)) f.next = o.path;
            break;
        }
        if (o.image->facts.imports_dlsym && !report::platform_name(o.path)) {
            f.through = o.path;
            continue;
        }
        f.reason = report::inactive_reason::after_libc;
        f.before = o.path;
        return f;
    }
    return f;
}

}  // namespace

bool module_path(std::string_view path) {
    const auto dir = base_name(directory_of(path));
    return dir == "ossl-modules" || starts_with(dir, "engines-");
}

bool wants_slots(const object& o) {
    return o.image && (is_openssl(o) || module_path(file_of(o)) || exports_openssl(o));
}

report::process_findings classify(const snapshot& s, const classify_options& options) {
    report::process_findings p;
    p.glibc_release = s.glibc_release;
    report::image_findings im;
    im.program = s.program;
    im.ended = false;  // it is running: its exit handlers have not run
    for (const auto& o : s.objects) im.link_map.push_back({o.name_space, o.path});

    std::vector<std::size_t> ns0;
    for (std::size_t i = 0; i < s.objects.size(); ++i)
        if (s.objects[i].name_space == 0) ns0.push_back(i);
    const std::size_t startup = startup_count(s, ns0);
    if (s.is_static) {
        im.interposer.state = report::interposer_state::inactive;
        im.interposer.reason = report::inactive_reason::not_mapped;
    } else {
        im.interposer = interposer(s, ns0, startup, options);
    }

    // Each address belongs to the object whose segments span it.
    std::vector<std::size_t> by_address(s.objects.size());
    for (std::size_t i = 0; i < by_address.size(); ++i) by_address[i] = i;
    std::sort(by_address.begin(), by_address.end(),
              [&](std::size_t a, std::size_t b) { return s.objects[a].low < s.objects[b].low; });
    const auto holder = [&](std::uint64_t address) -> const object* {
        // The object that starts last at or before it; ranges do not nest,
        // so no other can hold it.
        auto it = std::upper_bound(by_address.begin(), by_address.end(), address,
                                   [&](std::uint64_t a, std::size_t i) { return a < s.objects[i].low; });
        if (it == by_address.begin()) return nullptr;
        const auto& o = s.objects[*(it - 1)];
        return address >= o.low && address < o.high ? &o : nullptr;
    };

    std::set<std::size_t> startup_set;
    for (std::size_t i = 0; i < startup; ++i) startup_set.insert(ns0[i]);
    // Each namespace's objects by name, as the loader matches needed names.
    std::map<long, std::vector<std::size_t>> members;
    for (std::size_t i = 0; i < s.objects.size(); ++i) members[s.objects[i].name_space].push_back(i);
    std::map<long, name_index> indexes;
    for (const auto& [ns, list] : members) indexes.emplace(ns, name_index(s, list));

    // The C library, the loader, their stubs and the vDSO, where a reference
    // counts as into libc: in each namespace the first object whose file has
    // one of their sonames (what the loader gives for a needed libc.so.6),
    // never by the name the link map shows, and never one that exports
    // OpenSSL's symbols.
    std::set<const object*> platform;
    for (const auto& [ns, list] : members) {
        std::set<std::string_view> taken;
        for (const auto i : list) {
            const auto& o = s.objects[i];
            if (o.vdso || (o.image && o.image->r_debug_value)) {
                platform.insert(&o);
                continue;
            }
            if (!o.image || exports_openssl(o) || !platform_soname(o.image->facts.soname)) continue;
            if (taken.insert(o.image->facts.soname).second) platform.insert(&o);
        }
    }
    const auto is_platform = [&](const object& o) { return platform.count(&o) != 0; };
    // Where the kernel shows a file mapped at an address, for holding each
    // reference's target to it.
    const auto mapped_at = [&](std::uint64_t address) { return mapping_at(s.maps, address); };
    std::string mismatch;

    // The first definition of each symbol in the global scope (the objects
    // loaded at start-up, in order), for the references an OpenSSL binds in
    // the C library itself: where the global scope gives another object's,
    // the rest of the process calls that one.
    std::vector<std::pair<std::uint64_t, std::size_t>> first_definition;  // (symbol hash, order)
    std::size_t defined = 0, scope = startup;
    for (std::size_t k = 0; k < startup; ++k)
        if (const auto& img = s.objects[ns0[k]].image) defined += img->defined.size();
    if (defined > limits::startup_defined_symbols) {
        p.unseen.push_back({report::unseen_reason::over_limit,
                            std::to_string(defined) + " symbols defined by the objects loaded at start-up, more than " +
                                std::to_string(limits::startup_defined_symbols)});
        scope = 0;
    }
    for (std::size_t k = 0; k < scope; ++k)
        if (const auto& img = s.objects[ns0[k]].image)
            for (const auto h : img->defined) first_definition.emplace_back(h, k);
    std::sort(first_definition.begin(), first_definition.end());
    const auto global_definer = [&](std::string_view name) -> const object* {
        const auto h = inspect::symbol_hash(name);
        const auto it = std::lower_bound(first_definition.begin(), first_definition.end(), std::make_pair(h, std::size_t{0}));
        return it != first_definition.end() && it->first == h ? &s.objects[ns0[it->second]] : nullptr;
    };

    for (std::size_t i = 0; i < s.objects.size(); ++i) {
        const auto& o = s.objects[i];
        if (!o.image) continue;
        const bool own_library = is_openssl(o);
        const bool module = !own_library && module_path(file_of(o));
        if (!own_library && !module && !exports_openssl(o)) continue;
        report::library l;
        l.module = module;
        l.path = o.path;
        l.name_space = o.name_space;
        l.came.kind = startup_set.count(i) ? report::route_kind::at_start : report::route_kind::opened;
        // Its own OpenSSL is what its own dependency chain provides, whatever
        // the files are called: itself and, in turn, the first object of its
        // namespace that answers each name it needs, as the loader matches
        // them. The C library and the loader count as libc, not as its own.
        std::set<const object*> own{&o};
        const auto& index = indexes.at(o.name_space);
        for (std::vector<const object*> todo{&o}; !todo.empty();) {
            const object* at = todo.back();
            todo.pop_back();
            if (!at->image) continue;
            for (const auto& need : at->image->needed) {
                const auto& list = index.named(need);
                if (list.empty()) continue;
                const object* t = &s.objects[list.front()];
                if (!is_platform(*t) && own.insert(t).second) todo.push_back(t);
            }
        }
        // A symbol its own chain defines, answered by another object: that
        // object is another copy, even one that exports none of the names
        // that mark an OpenSSL (a partial static copy).
        const auto own_defines = [&](std::string_view name) {
            return std::any_of(own.begin(), own.end(), [&](const object* t) { return t->image && t->image->defines(name); });
        };
        // One file under two paths is one object.
        std::set<std::pair<dev_t, ino_t>> own_files;
        for (const auto* t : own)
            if (t->image && t->image->facts.inode != 0) own_files.insert({t->image->facts.device, t->image->facts.inode});
        report::binding_counts b;
        std::uint64_t lazy = 0;
        // One reference per lookup the loader makes: a run of slots that
        // share one counts once for each object its slots point into.
        std::set<const object*> run;
        std::set<std::string_view> bypassed_names;
        for (std::size_t k = 0; k < o.slot_values.size(); ++k) {
            const auto& slot = o.image->slots[k];
            if (!slot.same_lookup) run.clear();
            const std::uint64_t value = o.slot_values[k];
            if (value == 0) continue;  // an undefined weak reference
            if (slot.kind == slot_kind::jump_slot && slot.initial != 0 && value == o.base + slot.initial) {
                ++lazy;
                continue;
            }
            const object* t = holder(value);
            // A file mapped there that is not the file of the object the
            // link map puts there (or of none): the link map does not say
            // what this reference binds.
            if (const mapping* m = mapped_at(value);
                m != nullptr && m->inode != 0 && !m->path.empty() && m->path[0] == '/' &&
                (t == nullptr || !t->image || t->image->facts.device != m->device || t->image->facts.inode != m->inode)) {
                if (mismatch.empty())
                    mismatch = "a reference of '" + o.path + "' binds into " + m->path +
                               ", where no object of its link map made from that file lies";
                continue;
            }
            if (t == nullptr || !run.insert(t).second) continue;
            if (own.count(t) || (t->image && own_files.count({t->image->facts.device, t->image->facts.inode}))) {
                ++b.own;
            } else if (is_platform(*t)) {
                ++b.libc;
                // Bound in the C library while the global scope has another
                // definition first (the interposer's own dlopen aside: what
                // an isolated OpenSSL opens goes to the C library's, as meant).
                const std::string& name = o.image->symbol_names[slot.symbol];
                const object* first = global_definer(name);
                if (first != nullptr && !is_platform(*first) && !own.count(first) &&
                    !(name == "dlopen" && base_name(file_of(*first)) == options.interposer_name) &&
                    bypassed_names.insert(name).second)
                    l.bypassed.push_back({name, first->path});
            } else if (is_openssl(*t) || exports_openssl(*t) || own_defines(o.image->symbol_names[slot.symbol])) {
                ++b.other_copies[t->path];
            }
        }
        b.not_yet_bound = lazy;
        l.state = b.other_copies.empty() ? report::library_state::own_copy : report::library_state::clash;
        l.bindings = std::move(b);
        im.libraries.push_back(std::move(l));
    }
    if (!mismatch.empty()) p.unseen.push_back({report::unseen_reason::link_map_mismatch, mismatch});
    // What an OpenSSL library that binds the global scope first finds there.
    for (std::size_t i = 0; i < startup; ++i) {
        const auto& o = s.objects[ns0[i]];
        if (exports_openssl(o) && !is_openssl(o)) im.copies.push_back({o.path, o.image->facts.openssl_export});
    }

    const bool has_openssl = !im.libraries.empty();
    if (has_openssl && im.interposer.reason == report::inactive_reason::not_mapped && s.system_preload) {
        for (const auto& w : words(*s.system_preload, " \t\n:"))
            if (base_name(w) == options.interposer_name) p.started_before_preload = true;
    }
    p.images.push_back(std::move(im));
    p.own_verdict = report::verdict_of(p, report::source_kind::live);
    return p;
}

}  // namespace inspect
