// SPDX-License-Identifier: MIT
// Lines are told apart by their prefix and taken apart by hand, never with a
// backtracking regular expression: scope lines of a program with hundreds of
// libraries run to tens of kilobytes. Every check looks only at the bytes
// near a separator, so a line costs time in proportion to its length
// whatever it holds.

#include "tokenizer.hpp"

#include <charconv>
#include <limits>

namespace report {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<long> number(std::string_view digits) {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    long value = 0;
    for (const char c : digits) {
        if (!digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "NAME [N]" at the very end of s: NAME and N. Looks only at the digits
// before the closing bracket.
struct named {
    std::string_view name;
    long name_space = 0;
};
// The loader names every object it loads or lists (the main program by the
// name it was started with); only a few lines name the main program by its
// link map's empty name (dlopen(NULL), glibc 2.36's "calling fini:  [0]").
std::optional<named> with_space(std::string_view s, bool empty_name = false) {
    if (s.empty() || s.back() != ']') return std::nullopt;
    std::size_t i = s.size() - 1;
    const std::size_t digits_end = i;
    while (i > 0 && digit(s[i - 1])) --i;
    if (i == digits_end || i < 2 || s[i - 1] != '[' || s[i - 2] != ' ') return std::nullopt;
    const auto ns = number(s.substr(i, digits_end - i));
    if (!ns || (i == 2 && !empty_name)) return std::nullopt;
    return named{s.substr(0, i - 2), *ns};
}

// Every place where `separator` splits s into a head that `head_ok` takes
// and a tail that `tail_ok` takes. One: the split. More than one: ambiguous.
template <typename Head, typename Tail>
int splits(std::string_view s, std::string_view separator, Head head_ok, Tail tail_ok, std::size_t& at) {
    int found = 0;
    for (std::size_t pos = s.find(separator); pos != std::string_view::npos; pos = s.find(separator, pos + 1)) {
        if (head_ok(s.substr(0, pos + 1)) && tail_ok(s.substr(pos + separator.size()))) {
            if (found++ == 0) at = pos;
            if (found > 1) break;
        }
    }
    return found;
}

event file_line(event e, std::string_view body) {
    // file=NAME [NS];  TAIL, where TAIL names no object or ends in one.
    const std::string_view s = body.substr(5);
    static constexpr std::string_view needed = "needed by ", loaded = "dynamically loaded by ",
                                      relocation = " (relocation dependency)";
    const auto tail_ok = [&](std::string_view tail) {
        if (tail == "generating link map" || tail == "destroying link map") return true;
        if (starts_with(tail, needed)) {
            std::string_view by = tail.substr(needed.size());
            if (ends_with(by, relocation)) by.remove_suffix(relocation.size());
            return with_space(by).has_value();
        }
        return starts_with(tail, loaded) && with_space(tail.substr(loaded.size())).has_value();
    };
    const auto head_ok = [](std::string_view head) { return with_space(head).has_value(); };
    std::size_t at = 0;
    const int n = splits(s, "];  ", [&](std::string_view h) { return head_ok(h); }, tail_ok, at);
    if (n != 1) {
        e.kind = event_kind::ambiguous;
        return e;
    }
    const auto head = *with_space(s.substr(0, at + 1));
    e.name = head.name;
    e.name_space = head.name_space;
    std::string_view tail = s.substr(at + 4);
    if (tail == "generating link map") {
        e.kind = event_kind::map;
    } else if (tail == "destroying link map") {
        e.kind = event_kind::unmap;
    } else {
        const bool is_needed = starts_with(tail, needed);
        tail.remove_prefix(is_needed ? needed.size() : loaded.size());
        e.kind = event_kind::request;
        if (is_needed && ends_with(tail, relocation)) {
            tail.remove_suffix(relocation.size());
            e.kind = event_kind::relocation_dependency;
        }
        const auto by = *with_space(tail);
        e.by = by.name;
        e.by_space = by.name_space;
        e.dynamic = !is_needed;
    }
    return e;
}

event binding_line(event e, std::string_view s) {
    // A [NS] to B [NS]: (normal|protected) symbol `NAME'[ [VERSION]]
    std::size_t mark = std::string_view::npos;
    for (const std::string_view kind : {"]: normal symbol `", "]: protected symbol `"}) {
        const auto at = s.rfind(kind);
        if (at != std::string_view::npos && (mark == std::string_view::npos || at > mark)) {
            mark = at;
            e.symbol = s.substr(at + kind.size());
        }
    }
    if (mark == std::string_view::npos) {
        e.kind = event_kind::ambiguous;
        return e;
    }
    // The symbol ends at its closing quote; a version may follow.
    const auto quote = e.symbol.find('\'');
    if (quote == std::string_view::npos) {
        e.kind = event_kind::ambiguous;
        return e;
    }
    e.symbol = e.symbol.substr(0, quote);
    const std::string_view pair = s.substr(0, mark + 1);
    const auto ok = [](std::string_view part) { return with_space(part).has_value(); };
    std::size_t at = 0;
    if (splits(pair, "] to ", ok, ok, at) != 1) {
        e.kind = event_kind::ambiguous;
        return e;
    }
    const auto from = *with_space(pair.substr(0, at + 1));
    const auto to = *with_space(pair.substr(at + 5));
    e.kind = event_kind::binding;
    e.name = from.name;
    e.name_space = from.name_space;
    e.by = to.name;
    e.by_space = to.name_space;
    return e;
}

// "PATH [NS]" where the loader gives a namespace, or a bare PATH where it
// does not (glibc 2.36's "calling init:"). The lines that may name the main
// program by its empty name (dlopen(NULL), its fini) say so.
enum class may_be_empty : bool { no, yes };
event object_named(event e, event_kind kind, std::string_view s, bool space_required,
                   may_be_empty empty = may_be_empty::no) {
    if (const auto n = with_space(s, empty == may_be_empty::yes)) {
        e.kind = kind;
        e.name = n->name;
        e.name_space = n->name_space;
    } else if (!space_required && !s.empty()) {
        e.kind = kind;
        e.name = s;
    } else {
        e.kind = event_kind::ambiguous;
    }
    return e;
}

}  // namespace

std::optional<long> parse_pid(std::string_view digits) {
    long value = 0;
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value <= 0 ||
        value > std::numeric_limits<int>::max())
        return std::nullopt;
    return value;
}

event tokenize(std::string_view line) {
    event e;
    // "   PID:\tTEXT"
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t digits_at = i;
    while (i < line.size() && digit(line[i])) ++i;
    if (i == digits_at || i >= line.size() || line[i] != ':') return e;
    const auto pid = parse_pid(line.substr(digits_at, i - digits_at));
    if (!pid) return e;
    e.pid = *pid;
    std::string_view body = line.substr(i + 1);
    if (!body.empty() && body.front() == '\t') body.remove_prefix(1);
    while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    std::string_view text = body;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);

    if (text.empty()) {
        e.kind = event_kind::blank;
    } else if (starts_with(text, "file=")) {
        return file_line(e, text);
    } else if (starts_with(text, "binding file ")) {
        return binding_line(e, text.substr(13));
    } else if (starts_with(text, "scope ")) {
        const auto colon = text.find(": ");
        const auto index = colon == std::string_view::npos ? std::nullopt : number(text.substr(6, colon - 6));
        if (!index || *index > 1000) {
            e.kind = event_kind::ambiguous;
        } else {
            e.kind = event_kind::scope;
            e.scope_index = static_cast<unsigned>(*index);
            e.list = text.substr(colon + 2);
        }
    } else if (starts_with(text, "object=")) {
        return object_named(e, event_kind::object, text.substr(7), true);
    } else if (text == "Initial object scopes") {
        e.kind = event_kind::initial_scopes;
    } else if (text == "no scope") {
        e.kind = event_kind::no_scope;
    } else if (starts_with(text, "calling init: ")) {
        return object_named(e, event_kind::init, text.substr(14), false, may_be_empty::yes);
    } else if (starts_with(text, "calling fini: ")) {
        return object_named(e, event_kind::fini, text.substr(14), false, may_be_empty::yes);
    } else if (starts_with(text, "initialize program: ")) {
        e.kind = event_kind::initialize_program;
        e.name = text.substr(20);
    } else if (starts_with(text, "transferring control: ")) {
        e.kind = event_kind::transfer;
        e.name = text.substr(22);
    } else if (starts_with(text, "add ") && ends_with(text, " to global scope")) {
        return object_named(e, event_kind::add_global, text.substr(4, text.size() - 4 - 16), true);
    } else if (starts_with(text, "opening file=")) {
        const auto semi = text.rfind("; direct_opencount=");
        if (semi == std::string_view::npos) {
            e.kind = event_kind::ambiguous;
            return e;
        }
        return object_named(e, event_kind::opening, text.substr(13, semi - 13), true, may_be_empty::yes);
    } else if (starts_with(text, "closing file=")) {
        const auto semi = text.rfind("; direct_opencount=");
        e.kind = semi == std::string_view::npos ? event_kind::ambiguous : event_kind::closing;
        if (semi != std::string_view::npos) e.name = text.substr(13, semi - 13);
    } else if (starts_with(text, "activating NODELETE for ")) {
        return object_named(e, event_kind::nodelete, text.substr(24), true, may_be_empty::yes);
    } else if (starts_with(text, "dynamic: 0x") || starts_with(text, "entry: 0x")) {
        e.kind = event_kind::map_detail;
    } else {
        e.kind = event_kind::other;
    }
    return e;
}

}  // namespace report
