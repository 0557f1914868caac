// SPDX-License-Identifier: MIT
// Judging one process of the model. The states are what the loader showed:
// isolated when an object's own scope is searched first and it is not in the
// global scope; not deep-bound when it is not in the global scope but binds
// the global scope first; global when it is in it.

#include "analysis.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace report {

namespace {

// Turns a process image into findings about its OpenSSL libraries and the modules they opened,
// then reduces those findings to a verdict. For each image, examine builds one judge over the
// image, the file facts and the options, and asks it about the interposer first because the hints
// given later depend on that answer. It then marks the OpenSSL objects, and a second pass
// classifies each object against that finished set. What counts as a library's own is gathered by
// own_of and tested by in_own, both for bindings and for the global scope. File facts can be null
// at every step, and each step decides for itself what an unreadable file means. verdict_of reads
// the finished findings, and combine merges two verdicts.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The result is a view into the argument, so that string must outlive it. A name without a slash
// comes back whole.
std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A lower number is a worse verdict. isolated and no_clash share rank 4, so combine treats them as
// equals and keeps its first argument.
int rank(verdict v) {
    switch (v) {
        case verdict::clash: return 0;
        case verdict::unknown: return 1;
        case verdict::allocator_split: return 2;
        case verdict::not_isolated: return 3;
        case verdict::isolated: return 4;
        case verdict::no_clash: return 4;
        case verdict::no_openssl: return 5;
    }
    // A value outside the enum ranks as unknown does, so it cannot hide behind a better verdict.
    return 1;
}

// Holds references only, so the image, the facts source and the options must outlive it. examine
// fills it as an aggregate, which ties the initializer to the order of the fields.
struct judge {
    const image& im;
    file_facts_source& facts;
    const analysis_options& options;
    // The paths of the global scope, for quick membership tests. The search order is lost here, so
    // questions of who comes first go to im.global_scope.
    std::unordered_set<std::string> global;
    bool program_unreadable = false;

    const file_facts* of(std::string_view path) const { return facts.get(path); }

    // The two names are tried before the file is read. The soname catches a library whose path and
    // requested name both say nothing of OpenSSL.
    bool is_openssl(const model_object& o) const {
        if (openssl_name(o.path) || openssl_name(o.came.requested)) return true;
        const auto* f = of(o.path);
        return f != nullptr && openssl_name(f->soname);
    }
    // For entries of scopes and bindings, which are bare paths with no requested name to test.
    bool is_openssl_path(std::string_view path) const {
        if (openssl_name(path)) return true;
        const auto* f = of(path);
        return f != nullptr && openssl_name(f->soname);
    }
    // Null for an object that came in by start-up or as a dependency, and also when no opener is
    // found, so callers must test the result.
    const model_object* opener(const model_object& o) const {
        if (o.came.kind != route_kind::opened && o.came.kind != route_kind::opened_inside_isolated) return nullptr;
        // The opener lives in the namespace the request came from; a
        // dlmopen'ed object's opener is usually in namespace 0.
        if (const auto* same = im.find(o.name_space, o.came.by)) return same;
        return im.find(0, o.came.by);
    }

    // The order of the tests matters: an object added to the global scope is global in whatever
    // namespace it lives, and only then does a namespace other than 0 make it isolated.
    library_state state(const model_object& o) const {
        if (o.added_to_global || (o.name_space == 0 && global.count(o.path))) return library_state::global;
        // Another namespace (dlmopen) has no main program and shares no
        // scope with namespace 0: what it holds binds within it.
        if (o.name_space != 0) return library_state::isolated;
        // If the global scope starts with /usr/bin/app, an object whose scope_first is /opt/m.so
        // is isolated, and one whose scope_first is /usr/bin/app is not deep-bound. When either
        // side is empty there is no evidence of deep binding, and the answer is not deep-bound.
        const bool deep = !o.scope_first.empty() && !im.global_scope.empty() && o.scope_first != im.global_scope.front();
        return deep ? library_state::isolated : library_state::not_deep_bound;
    }

    // The objects that are this library's own OpenSSL: itself; when it is
    // searched first, the OpenSSL objects of its own scope; and the object
    // that answers each OpenSSL name it needs, found first in the scope it
    // was loaded with, then in the global scope, then anywhere in its
    // namespace. A module's are also those of the library that opened it.
    void own_of(const model_object& o, std::set<std::string>& paths, std::set<std::pair<dev_t, ino_t>>& ids) const {
        // A path already in the set returns early. Inode 0 means that the identity is not known;
        // storing it would make unrelated files look like one.
        const auto add = [&](const std::string& path) {
            if (!paths.insert(path).second) return;
            if (const auto* f = of(path); f != nullptr && f->inode != 0) ids.emplace(f->device, f->inode);
        };
        add(o.path);
        // The local scope counts only when the object heads it. Otherwise something else is
        // searched first, and a name in that scope need not be what the object binds.
        if (!o.local_scope.empty() && o.local_scope.front() == o.path)
            for (const auto& p : o.local_scope)
                if (is_openssl_path(p)) add(p);
        const auto* f = of(o.path);
        // Without facts the needed names are unknown, so the set stays at what the path and the
        // local scope gave.
        if (f == nullptr) return;
        // A need for libssl.so.3 is answered by /opt/libssl.so.3 from its file name alone, and by
        // /opt/libssl-1a2b3c.so.3 only if its soname is libssl.so.3.
        const auto answers = [&](const std::string& p, const std::string& need) {
            if (base_name(p) == need) return true;
            const auto* g = of(p);
            return g != nullptr && g->soname == need;
        };
        for (const auto& need : f->needed) {
            if (!openssl_name(need)) continue;
            const std::string* found = nullptr;
            for (const auto* list : {&o.local_scope, &im.global_scope}) {
                for (const auto& p : *list)
                    if (answers(p, need)) {
                        found = &p;
                        break;
                    }
                // Leaves the outer loop too, so that a match in the local scope is not replaced by
                // one in the global scope.
                if (found != nullptr) break;
            }
            if (found == nullptr)
                for (const auto& other : im.objects)
                    if (other.name_space == o.name_space && answers(other.path, need)) {
                        found = &other.path;
                        break;
                    }
            if (found != nullptr) add(*found);
        }
    }

    // The path is tried first, then device and inode, so one file reached through two directories
    // still counts as own.
    bool in_own(const std::string& path, const std::set<std::string>& paths,
                const std::set<std::pair<dev_t, ino_t>>& ids) const {
        if (paths.count(path)) return true;
        const auto* f = of(path);
        return f != nullptr && f->inode != 0 && ids.count({f->device, f->inode});
    }

    // A dlopen call binds to the first definition in the global scope, so the walk goes from the
    // front and the first object that settles the matter ends it.
    interposer_finding interposer() {
        interposer_finding r;
        const auto ours = [&](std::string_view p) { return base_name(p) == options.interposer_name; };
        if (std::none_of(im.global_scope.begin(), im.global_scope.end(), ours)) {
            r.state = interposer_state::inactive;
            // Mapped but outside the global scope means that it was loaded too late to be searched
            // for everyone's calls.
            const bool mapped = std::any_of(im.objects.begin(), im.objects.end(), [&](const auto& o) { return ours(o.path); });
            r.reason = mapped ? inactive_reason::opened_late : inactive_reason::not_mapped;
            if (im.global_scope.empty() && im.objects.empty()) r.reason = inactive_reason::no_diagnostics;
            return r;
        }
        for (auto at = im.global_scope.begin(); at != im.global_scope.end(); ++at) {
            if (ours(*at)) {
                r.state = interposer_state::active;
                // What it hands on to: a definition after it other than the
                // C library's, such as a sanitizer runtime's, is named.
                for (auto next = at + 1; next != im.global_scope.end(); ++next) {
                    const auto* f = of(*next);
                    if (f == nullptr || !f->defines_dlopen) continue;
                    // The first readable definition after the interposer ends the search. If it is
                    // a platform library, next stays empty.
                    if (!platform_name(*next)) r.next = *next;
                    break;
                }
                return r;
            }
            const auto* f = of(*at);
            if (f == nullptr) {
                // An object ahead of it that cannot be read may define dlopen.
                if (at == im.global_scope.begin() || !platform_name(*at)) {
                    // The vDSO comes from the kernel and has no file to read, so failing to read
                    // it says nothing about dlopen. Any other unreadable object here leaves the
                    // answer unknown.
                    if (base_name(*at).substr(0, 10) == "linux-vdso") continue;
                    r.state = interposer_state::unknown;
                    r.before = *at;
                    return r;
                }
                continue;
            }
            if (!f->defines_dlopen) continue;
            // A sanitizer runtime, or another library that wraps dlopen,
            // defines it first and looks up the next definition itself.
            if (f->imports_dlsym && r.through.empty()) {
                // Only one such wrapper is passed over. A second definition ahead of the
                // interposer makes it inactive, even if that object imports dlsym too.
                r.through = *at;
                continue;
            }
            r.state = interposer_state::inactive;
            r.reason = inactive_reason::after_libc;
            r.before = *at;
            return r;
        }
        r.state = interposer_state::unknown;
        return r;
    }
};

}  // namespace

// What follows the stem decides. libcrypto.so.1.1 leaves .so.1.1 and matches, while
// libcrypto.something also begins with .so but has an m where the end or a dot must be, and fails.
bool openssl_name(std::string_view name) {
    name = base_name(name);
    for (std::string_view stem : {"libssl", "libcrypto"}) {
        if (!starts_with(name, stem)) continue;
        std::string_view rest = name.substr(stem.size());
        if (starts_with(rest, ".so") && (rest.size() == 3 || rest[3] == '.')) return true;
        if (!rest.empty() && (rest[0] == '-' || rest[0] == '_')) {
            // A vendor's tag may itself contain .so, so the search goes on: in libssl-a.sob.so.3
            // the first hit is followed by b, and the second by a dot, which matches.
            for (std::size_t at = rest.find(".so"); at != std::string_view::npos; at = rest.find(".so", at + 1))
                if (at + 3 == rest.size() || rest[at + 3] == '.') return true;
        }
    }
    return false;
}

// Prefixes of the file name are compared, so any version suffix is accepted, as in libc.so.6.
bool platform_name(std::string_view path) {
    const auto name = base_name(path);
    return starts_with(name, "libc.so") || starts_with(name, "ld-linux") || starts_with(name, "ld-2.") ||
           starts_with(name, "libdl.so") || starts_with(name, "libpthread.so");
}

// Narrower than openssl_name for tagged files: libssl-1a2b3c.so.3 passes there but fails here. The
// hints in examine rest on that difference.
bool matches_name_test(std::string_view name) {
    return name.find("libcrypto.so") != std::string_view::npos || name.find("libssl.so") != std::string_view::npos;
}

image_findings examine(const image& im, file_facts_source& facts, const analysis_options& options) {
    judge j{im, facts, options, {im.global_scope.begin(), im.global_scope.end()}};
    image_findings f;
    f.program = im.program;
    f.ended = im.ended;
    f.interposer = j.interposer();

    std::set<std::string> openssl;  // by "ns\0path"
    // The namespace is part of the key because one path can be loaded in several namespaces. A NUL
    // cannot occur in a path, so the two parts cannot run together.
    const auto key = [](const model_object& o) { return std::to_string(o.name_space) + '\0' + o.path; };
    // The set must be complete before the next loop, since a module can be listed ahead of its
    // opener. Inherited objects go in as well, so an inherited library still counts as the opener
    // of a module.
    for (const auto& o : im.objects)
        if (j.is_openssl(o)) openssl.insert(key(o));

    for (const auto& o : im.objects) {
        if (o.inherited) continue;  // a forked child shows what it loaded itself
        const bool own = openssl.count(key(o)) != 0;
        const model_object* by = j.opener(o);
        // A module is an object that is not OpenSSL itself but was opened by an OpenSSL library of
        // this image.
        const bool module = !own && by != nullptr && openssl.count(key(*by));
        if (!own && !module) continue;
        library l;
        l.module = module;
        l.path = o.path;
        l.name_space = o.name_space;
        l.state = j.state(o);
        l.came = o.came;
        // Only the copy in the finding is changed; the model keeps the route as it was recorded.
        if (by != nullptr && openssl.count(key(*by)) && j.state(*by) == library_state::isolated)
            l.came.kind = route_kind::opened_inside_isolated;

        std::set<std::string> own_paths;
        std::set<std::pair<dev_t, ino_t>> own_ids;
        j.own_of(o, own_paths, own_ids);
        // A module's references to the OpenSSL that opened it are expected, so the opener's set is
        // merged in before anything is judged foreign.
        if (module && by != nullptr) j.own_of(*by, own_paths, own_ids);

        // Without this option bindings stays unset, which differs from counts of zero. verdict_of
        // checks for that before reading it.
        if (options.with_bindings) {
            binding_counts counts;
            if (const auto b = im.bindings.find(object_key(o.name_space, o.path)); b != im.bindings.end()) {
                for (const auto& [target, n] : b->second) {
                    const std::string& path = target.second;
                    if (j.in_own(path, own_paths, own_ids)) {
                        counts.own += n.references;
                    } else if (platform_name(path)) {
                        counts.libc += n.references;
                    } else {
                        const auto* tf = facts.get(path);
                        // A target is a copy by its name or soname, or by an OpenSSL symbol it
                        // exports. If its file cannot be read, OpenSSL symbols among the
                        // references decide. Targets that are none of these add to no count.
                        const bool copy = j.is_openssl_path(path) || (tf != nullptr && !tf->openssl_export.empty()) ||
                                          (tf == nullptr && n.openssl_symbols > 0);
                        if (copy) counts.other_copies[path] += n.references;
                    }
                }
            }
            l.bindings = std::move(counts);
        }
        // Not isolated, with another copy in its global scope: it binds that
        // copy first.
        if (l.state != library_state::isolated && o.name_space == 0) {
            // Another OpenSSL library counts only as a second copy of one of
            // its own (the same soname): libcrypto's own libssl is no clash.
            std::set<std::string> own_names;
            // File names and sonames both go in, so a second copy is recognised by either one.
            for (const auto& p : own_paths) {
                own_names.emplace(base_name(p));
                if (const auto* g = facts.get(p); g != nullptr && !g->soname.empty()) own_names.insert(g->soname);
            }
            for (const auto& p : im.global_scope) {
                if (j.in_own(p, own_paths, own_ids)) continue;
                const auto* g = facts.get(p);
                if (g == nullptr || g->openssl_export.empty()) continue;
                // This name test applies only to objects that go by an OpenSSL name. A program
                // that carries OpenSSL inside itself has no such name and exposes the library
                // without it.
                if (j.is_openssl_path(p) && !own_names.count(std::string(base_name(p))) && !own_names.count(g->soname))
                    continue;
                l.exposed = true;
                break;
            }
        }

        // Modules get no hint, only the OpenSSL libraries themselves. An inactive interposer is
        // dealt with first, and the hints about names are then not considered.
        if (l.state != library_state::isolated && own) {
            if (f.interposer.state == interposer_state::inactive) {
                // A library linked at start-up is global wherever the
                // interposer stands: moving it would change nothing.
                if (o.came.kind != route_kind::at_start) l.hint.kind = hint_kind::place_before_libc;
            } else if (o.came.kind == route_kind::needed) {
                const model_object* needer = im.find(o.name_space, o.came.by);
                // A libcrypto needed by libssl gets no hint of its own, because opening it
                // differently would not help while its needer is what brings it in.
                if (needer == nullptr || !openssl.count(key(*needer))) {
                    const std::string name(base_name(o.came.requested.empty() ? o.path : o.came.requested));
                    // The interposer goes by the name, so a dependency whose name passes its test
                    // can simply be opened first, while another must be opened by a name that
                    // passes.
                    l.hint.kind = matches_name_test(name) ? hint_kind::open_by_name_first : hint_kind::open_by_matching_name;
                    l.hint.name = name;
                    l.hint.before = o.came.by;
                }
            } else if (o.came.kind == route_kind::opened && !matches_name_test(o.came.requested)) {
                l.hint.kind = hint_kind::open_by_matching_name;
                l.hint.name = o.came.requested;
            }
        }
        f.libraries.push_back(std::move(l));
    }
    if (!f.libraries.empty()) {
        for (const auto& p : im.global_scope) {
            if (j.is_openssl_path(p)) continue;
            const auto* g = facts.get(p);
            if (g == nullptr) {
                // Only the first entry of the global scope raises the flag. Other unreadable
                // objects are left out of the copies without a note.
                if (p == im.global_scope.front()) j.program_unreadable = true;
                continue;
            }
            if (!g->openssl_export.empty()) f.copies.push_back({p, g->openssl_export});
        }
        if (j.program_unreadable) f.program_unreadable = true;
    }
    return f;
}

process_findings examine(const process_model& p, file_facts_source& facts, const analysis_options& options) {
    process_findings f;
    f.forked_from = p.forked_from;
    f.unseen = p.problems;
    for (const auto& im : p.images) {
        if (im.program.empty() && im.objects.empty() && im.global_scope.empty()) continue;
        // A forked child's image with no events of its own would only repeat what its parent
        // shows.
        if (p.forked && !im.own_events) continue;
        auto found = examine(im, facts, options);
        // Added once however many images have the trouble, and not at all if the model already
        // reported it. The first such program is the one named.
        if (found.program_unreadable &&
            std::none_of(f.unseen.begin(), f.unseen.end(),
                         [](const unseen& u) { return u.reason == unseen_reason::program_unreadable; }))
            f.unseen.push_back({unseen_reason::program_unreadable, found.program});
        f.images.push_back(std::move(found));
    }
    // Must come last, since it reads both the images and the unseen list filled above.
    f.own_verdict = verdict_of(f, source_kind::run);
    return f;
}

bool allocator_function(std::string_view symbol) {
    for (std::string_view a : {"malloc", "calloc", "realloc", "free", "aligned_alloc", "memalign", "posix_memalign",
                               "malloc_usable_size", "valloc", "pvalloc", "reallocarray"})
        if (symbol == a) return true;
    return false;
}

// Flags are gathered over every image before any is weighed, so the order of images and libraries
// does not affect the result.
verdict verdict_of(const process_findings& p, source_kind source) {
    bool clash = false, not_isolated = false, openssl = false, split = false;
    for (const auto& im : p.images) {
        for (const auto& l : im.libraries) {
            if (l.state == library_state::clash || l.exposed || (l.bindings && !l.bindings->other_copies.empty()))
                clash = true;
            // Stands before the module test, so a module's bypassed allocator calls count as well.
            for (const auto& b : l.bypassed)
                if (allocator_function(b.symbol)) split = true;
            // A module can cause a clash or an allocator split, but it does not by itself mean
            // that the process has OpenSSL.
            if (l.module) continue;
            openssl = true;
            if (source == source_kind::run && l.state != library_state::isolated) not_isolated = true;
        }
    }
    if (clash) return verdict::clash;
    // A clash that was seen holds whatever else went unseen. The verdicts below speak for the
    // whole process, so they need an empty unseen list.
    if (!p.unseen.empty()) return verdict::unknown;
    if (split) return verdict::allocator_split;
    if (not_isolated) return verdict::not_isolated;
    if (openssl) return source == source_kind::live ? verdict::no_clash : verdict::isolated;
    return verdict::no_openssl;
}

// combine(no_openssl, isolated) gives isolated, since rank 4 is below 5.
verdict combine(verdict a, verdict b) { return rank(a) <= rank(b) ? a : b; }

}  // namespace report
