// SPDX-License-Identifier: MIT
// From events to processes. Each process id keeps a little state: the last
// request (the map line that answers it follows at once, the loader holding
// its lock), the maps not yet named by an object= line, and the object whose
// scopes are being listed. Every event is handled in constant time, apart
// from splitting a scope line, which is linear in the line.

#include "model.hpp"

#include <algorithm>

namespace report {

namespace {

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string pending_key(long ns, std::string_view path) {
    std::string k = std::to_string(ns);
    k += '\0';
    k += base_name(path);
    return k;
}

// Names that OpenSSL's libraries define: a reference to one that binds into
// an object which cannot be read still shows that object to be a copy.
bool openssl_symbol(std::string_view s) {
    for (const std::string_view p : {"SSL_", "EVP_", "OPENSSL_", "CRYPTO_", "ERR_", "BIO_", "X509", "PEM_", "RSA_",
                                     "EC_", "BN_", "OSSL_", "ASN1_", "d2i_", "i2d_", "TLS_", "DTLS_", "PKCS"})
        if (s.substr(0, p.size()) == p) return true;
    return false;
}

constexpr std::size_t spaces_followed = 64;

}  // namespace

model_object* image::find(long ns, std::string_view path) {
    const auto it = index.find(object_key(ns, std::string(path)));
    return it == index.end() ? nullptr : &objects[it->second];
}

const model_object* image::find(long ns, std::string_view path) const {
    return const_cast<image*>(this)->find(ns, path);
}

file_model::file_model(long owner, bool want_bindings) : owner_(owner), want_bindings_(want_bindings) {}

void file_model::problem(long pid, unseen_reason reason, std::string detail) {
    auto& p = processes_[states_.at(pid).process];
    for (const auto& u : p.problems)
        if (u.reason == reason) return;  // the first of a kind is enough
    p.problems.push_back({reason, std::move(detail)});
}

void file_model::known(std::string_view path) {
    const auto spaces = static_cast<std::size_t>(std::count(path.begin(), path.end(), ' '));
    if (spaces == 0) return;
    spaced_.emplace(path);
    most_spaces_ = std::max(most_spaces_, std::min(spaces, spaces_followed));
}

std::vector<std::string> file_model::split_scope(std::string_view list) const {
    // Entries are separated by spaces; a path with spaces is recognised by
    // the names the diagnostics gave before, longest first.
    std::vector<std::size_t> starts, ends;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t space = std::min(list.find(' ', at), list.size());
        starts.push_back(at);
        ends.push_back(space);
        at = space + 1;
    }
    std::vector<std::string> scope;
    for (std::size_t i = 0; i < starts.size();) {
        std::size_t take = 0;
        for (std::size_t k = std::min(most_spaces_, starts.size() - 1 - i); k > 0; --k) {
            const std::string candidate(list.substr(starts[i], ends[i + k] - starts[i]));
            if (spaced_.count(candidate)) {
                take = k;
                break;
            }
        }
        if (ends[i + take] > starts[i]) scope.emplace_back(list.substr(starts[i], ends[i + take] - starts[i]));
        i += take + 1;
    }
    return scope;
}

void file_model::new_image(long pid) {
    auto& st = states_.at(pid);
    processes_[st.process].images.emplace_back();
    const std::size_t process = st.process;
    st = per_pid{};
    st.process = process;
}

image& file_model::current(long pid) { return processes_[states_.at(pid).process].images.back(); }

process_model& file_model::process_of(long pid, const event& e) {
    if (const auto it = states_.find(pid); it != states_.end()) return processes_[it->second.process];
    per_pid st;
    st.process = processes_.size();
    process_model p;
    p.pid = pid;
    const auto owner = states_.find(owner_);
    if (pid != owner_ && owner != states_.end()) {
        // A child that forked without exec writes into its parent's file.
        // Its parent is the file's process unless another child forked
        // already: then the file cannot tell which of them it was.
        p.forked = true;
        const bool others = std::any_of(processes_.begin(), processes_.end(), [](const auto& q) { return q.forked; });
        p.forked_from = others ? 0 : owner_;
        // It inherited the program the parent ran when it forked: the last
        // one that holds the object its first line names.
        const auto& from = processes_[owner->second.process].images;
        std::size_t chosen = from.size() - 1;
        if (!e.by.empty()) {
            for (std::size_t i = from.size(); i-- > 0;) {
                if (from[i].program == e.by || from[i].find(e.by_space, e.by) != nullptr) {
                    chosen = i;
                    break;
                }
            }
        }
        image child = from[chosen];
        for (auto& o : child.objects) o.inherited = true;
        child.bindings.clear();
        child.started = true;
        child.own_events = false;
        p.images.push_back(std::move(child));
    } else {
        p.forked = pid != owner_;
        p.images.emplace_back();
        if (p.forked) p.images.back().started = true;
    }
    processes_.push_back(std::move(p));
    states_.emplace(pid, std::move(st));
    return processes_.back();
}

void file_model::add(const event& e) {
    ++line_number_;
    if (e.kind == event_kind::unprefixed) {
        // The rest of a line that a path's line feed broke, or bytes that
        // are not the loader's: the process that wrote last cannot be read
        // for sure.
        const long who = last_pid_ != 0 ? last_pid_ : owner_;
        process_of(who, e);
        problem(who, unseen_reason::ambiguous_line, "line " + std::to_string(line_number_));
        return;
    }
    // A forked child's first lines may say nothing (a blank); which program
    // it inherited is told by its first line that names an object.
    if ((e.kind == event_kind::blank || e.kind == event_kind::other) && e.pid != owner_ && !states_.count(e.pid))
        return;
    process_model& p = process_of(e.pid, e);
    last_pid_ = e.pid;
    per_pid* st = &states_.at(e.pid);
    switch (e.kind) {
        case event_kind::ambiguous:
            problem(e.pid, unseen_reason::ambiguous_line, "line " + std::to_string(line_number_));
            return;
        case event_kind::blank:
            st->listing_set = false;
            return;
        case event_kind::other:
        case event_kind::unprefixed:
            return;
        default:
            break;
    }
    p.understood = true;
    image* im = &current(e.pid);
    const auto fresh = [&] {
        new_image(e.pid);
        st = &states_.at(e.pid);
        im = &current(e.pid);
    };

    switch (e.kind) {
        case event_kind::request: {
            // A program the process exec'd: its start-up requests name an
            // object the image so far neither has nor is loading.
            if (im->started && !e.dynamic && e.by != im->program && im->find(e.by_space, e.by) == nullptr &&
                !st->mapped.count(pending_key(e.by_space, e.by)))
                fresh();
            im->saw_requests = true;
            im->own_events = true;
            st->request.kind = e.dynamic ? route_kind::opened : (im->started ? route_kind::needed : route_kind::at_start);
            st->request.by = std::string(e.by);
            st->request.requested = std::string(e.name);
            st->request_space = e.name_space;
            st->request_open = true;
            known(e.by);
            if (!im->started && !e.dynamic && im->program.empty()) im->program = std::string(e.by);
            break;
        }
        case event_kind::map: {
            known(e.name);
            route r;
            if (st->request_open && st->request.requested == e.name && st->request_space == e.name_space) {
                r = st->request;
            } else {
                // A map without a request: the program the loader was asked to run.
                if (im->started) fresh();
                r.kind = route_kind::at_start;
                r.requested = std::string(e.name);
                im->program = std::string(e.name);
            }
            st->request_open = false;
            st->mapped[pending_key(e.name_space, e.name)].push_back(std::move(r));
            break;
        }
        case event_kind::initial_scopes:
            if (im->started) fresh();
            st->in_initial = true;
            im->saw_scopes = true;
            break;
        case event_kind::object: {
            known(e.name);
            st->listing = object_key(e.name_space, std::string(e.name));
            st->listing_set = true;
            im->saw_scopes = true;
            const auto pending = st->mapped.find(pending_key(e.name_space, e.name));
            if (model_object* have = im->find(e.name_space, e.name)) {
                // A forked child's copy of an object its parent loaded after
                // the fork, which the child now loads itself: its own.
                if (have->inherited && pending != st->mapped.end() && !pending->second.empty()) {
                    have->inherited = false;
                    have->came = std::move(pending->second.front());
                    have->scope_first.clear();
                    have->local_scope.clear();
                    have->added_to_global = false;
                    pending->second.erase(pending->second.begin());
                    if (pending->second.empty()) st->mapped.erase(pending);
                }
                break;
            }
            model_object o;
            o.path = std::string(e.name);
            o.name_space = e.name_space;
            // Named after the map it answers: the first one with its file name.
            const auto it = pending;
            if (it != st->mapped.end() && !it->second.empty()) {
                o.came = std::move(it->second.front());
                it->second.erase(it->second.begin());
                if (it->second.empty()) st->mapped.erase(it);
            } else if (st->in_initial) {
                o.came.kind = route_kind::at_start;
            }
            im->index.emplace(object_key(o.name_space, o.path), im->objects.size());
            im->objects.push_back(std::move(o));
            break;
        }
        case event_kind::scope: {
            if (!st->listing_set) break;
            auto entries = split_scope(e.list);
            if (entries.empty()) break;
            model_object* o = im->find(st->listing.first, st->listing.second);
            if (o != nullptr) {
                if (e.scope_index == 0) o->scope_first = entries.front();
                // Its own search list: scope 0 when it is searched first
                // (deep binding), else the local scope it was loaded with.
                if (e.scope_index > 0 || entries.front() == o->path) o->local_scope = entries;
            }
            if (e.scope_index == 0 && st->in_initial && st->listing.first == 0 && im->global_scope.empty()) {
                if (im->program.empty() || base_name(entries.front()) == base_name(im->program))
                    im->program = entries.front();
                im->global_scope = std::move(entries);
            }
            break;
        }
        case event_kind::add_global:
            if (model_object* o = im->find(e.name_space, e.name)) o->added_to_global = true;
            im->own_events = true;
            break;
        case event_kind::binding: {
            im->saw_bindings = true;
            if (!want_bindings_) break;
            auto& b = im->bindings[object_key(e.name_space, std::string(e.name))][object_key(e.by_space, std::string(e.by))];
            ++b.references;
            if (openssl_symbol(e.symbol)) {
                ++b.openssl_symbols;
                im->own_events = true;
            }
            break;
        }
        case event_kind::fini:
            // glibc names the main program's fini by its name, or (2.36) by none.
            if (e.name_space == 0 && (e.name.empty() || e.name == im->program)) im->ended = true;
            break;
        case event_kind::initialize_program:
        case event_kind::transfer:
            if (im->program.empty()) im->program = std::string(e.name);
            if (st->in_initial) im->started = true;
            st->in_initial = false;
            st->listing_set = false;
            break;
        default:
            break;
    }
    if (st->in_initial && !im->global_scope.empty()) im->started = true;
}

void file_model::end(bool ended_with_newline) {
    if (states_.find(owner_) == states_.end()) {
        // Not one line of the file's own process.
        event none;
        process_of(owner_, none);
    }
    if (!ended_with_newline) problem(last_pid_ != 0 ? last_pid_ : owner_, unseen_reason::cut_short, "last line");
    for (auto& p : processes_) {
        if (!p.understood) {
            problem(p.pid, unseen_reason::nothing_understood, {});
            continue;
        }
        if (p.forked) continue;
        for (const auto& im : p.images) {
            if (!im.saw_requests || !im.saw_scopes) {
                problem(p.pid, unseen_reason::debug_changed, !im.saw_scopes ? "scopes" : "files");
            } else if (want_bindings_ && !im.saw_bindings) {
                problem(p.pid, unseen_reason::debug_changed, "bindings");
            }
        }
    }
}

std::vector<long> file_model::writers() const {
    std::vector<long> pids;
    pids.reserve(states_.size());
    for (const auto& [pid, st] : states_) pids.push_back(pid);
    return pids;
}

}  // namespace report
