// A host process for the loader tests. Each sub-command does one thing a real
// host does with dlopen and prints what the process then looks like, as
// key=value words on one line. The tests run it in fresh processes with the
// interposer placed in different ways.

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fixtures/recorder.hpp"
#include "support/model.hpp"

// The executable's own definition of the clash symbol (see clash_dep.c).
extern "C" [[gnu::visibility("default")]] int clash_value() { return 1; }

extern "C" void* attr_open_bare();
extern "C" void* attr_open_origin();

namespace {

using int_fn = int (*)();
using dlopen_fn = void* (*)(const char*, int) noexcept;

template <typename Fn>
Fn symbol(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

std::string last_error() {
    const char* e = dlerror();
    return e != nullptr ? e : "";
}

// Opens a clash fixture the way hosts open OpenSSL, then looks at the scopes.
int isolation(const char* path, dlopen_fn open = &dlopen) {
    void* handle = open(path, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        std::printf("open=fail error=%s\n", last_error().c_str());
        return 1;
    }
    const bool global = dlsym(RTLD_DEFAULT, "fixture_marker") != nullptr;
    const auto clash = symbol<int_fn>(handle, "fixture_clash");
    const bool consumer = dlopen(LOADINTERPOSER_CONSUMER, RTLD_NOW) != nullptr;
    std::printf("global=%s consumer=%s clash=%d\n", yes_no(global), consumer ? "loaded" : "refused",
                clash != nullptr ? clash() : -1);
    return 0;
}

// Opens a fixture with the given first mode, then asks for RTLD_GLOBAL with
// RTLD_NOLOAD, which the platform honours by promoting a loaded library.
int promote(const char* path, const char* first) {
    const int mode = RTLD_NOW | (std::strcmp(first, "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL);
    void* handle = dlopen(path, mode);
    void* again = dlopen(path, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
    std::printf("same=%s global=%s\n", yes_no(handle != nullptr && again == handle),
                yes_no(dlsym(RTLD_DEFAULT, "fixture_marker") != nullptr));
    return 0;
}

int plugin(const char* how) {
    void* handle = std::strcmp(how, "origin") == 0 ? attr_open_origin() : attr_open_bare();
    if (handle == nullptr) {
        std::printf("plugin=missing error=%s\n", last_error().c_str());
        return 0;
    }
    const auto id = symbol<int_fn>(handle, "attr_plugin_id");
    std::printf("plugin=found id=%d\n", id != nullptr ? id() : -1);
    return 0;
}

// dlopen(NULL) must give the platform's own handle of the main program.
int self() {
    void* handle = dlopen(nullptr, RTLD_NOW);
    link_map* map = nullptr;
    const bool has_map = handle != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0;
    const bool main_map = has_map && map == _r_debug.r_map;
    const bool exe_symbol =
        handle != nullptr && symbol<int_fn>(handle, "clash_value") == &clash_value;
    std::printf("main_map=%s exe_symbol=%s\n", yes_no(main_map), yes_no(exe_symbol));
    return 0;
}

// The same call through the interposer and, as it would arrive, straight to
// libc's dlopen: the failure and its text must be the platform's.
int bad_mode(const char* name, int mode) {
    void* through = dlopen(name, mode);
    const std::string through_error = last_error();
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    const auto platform = symbol<dlopen_fn>(libc, "dlopen");
    void* direct = platform(name, model::handed_on_mode(name, mode));
    const std::string direct_error = last_error();
    std::printf("through=%s direct=%s\nthrough_error=%s\ndirect_error=%s\n",
                through != nullptr ? "handle" : "null", direct != nullptr ? "handle" : "null",
                through_error.c_str(), direct_error.c_str());
    return 0;
}

// The process's first dlopen call has a null name (recorder preloaded).
int first_null(int mode) {
    void* handle = dlopen(nullptr, mode);
    const auto count = find_recorder_count();
    const auto calls = find_recorder_calls();
    if (count == nullptr || calls == nullptr) {
        std::printf("recorder=absent\n");
        return 1;
    }
    const recorded_call& c = calls()[0];
    std::printf("calls=%u file=%s mode=0x%x handle=%s\n", count(), c.file == nullptr ? "null" : c.file,
                static_cast<unsigned>(c.mode), handle == c.handle ? "same" : "other");
    return 0;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Many threads make the process's first dlopen calls at the same moment, each
// with its own name and mode (recorder preloaded). Every call must arrive
// once, with the mode the rule gives for its own name and mode.
int race(unsigned threads, std::uint64_t seed) {
    static constexpr const char* names[] = {
        "libssl.so.3", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "libm.so.6", "libssl3.so",
        "/opt/x/libssl.so.d/plugin.so", "libcrypt.so.1", "LIBSSL.SO", "libcrypto.so",
    };
    static constexpr int common_modes[] = {0x102, 0x101, 0x2, 0x1, 0x106, 0x1102, 0xA};
    std::vector<std::string> own_names(threads);
    std::vector<int> modes(threads);
    for (unsigned i = 0; i < threads; ++i) {
        const std::uint64_t r = mix(seed * 1000003u + i);
        own_names[i] = names[r % std::size(names)];
        modes[i] = (r >> 8) % 4 == 0 ? static_cast<int>(static_cast<std::uint32_t>(r >> 32))
                                     : common_modes[(r >> 16) % std::size(common_modes)];
    }
    std::vector<void*> handles(threads);
    {
        std::latch start(threads);
        std::vector<std::jthread> pool;
        for (unsigned i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                start.arrive_and_wait();
                handles[i] = dlopen(own_names[i].c_str(), modes[i]);
            });
        }
    }
    const auto count = find_recorder_count();
    const auto calls = find_recorder_calls();
    if (count == nullptr || calls == nullptr) {
        std::printf("recorder=absent\n");
        return 1;
    }
    std::unordered_map<const char*, unsigned> owner;
    for (unsigned i = 0; i < threads; ++i) owner[own_names[i].c_str()] = i;
    unsigned wrong = 0;
    unsigned unmatched = 0;
    const unsigned n = count();
    for (unsigned k = 0; k < n; ++k) {
        const recorded_call& c = calls()[k];
        const auto it = owner.find(c.file);
        if (it == owner.end()) {
            ++unmatched;
            continue;
        }
        const unsigned i = it->second;
        if (c.mode != model::handed_on_mode(own_names[i].c_str(), modes[i]) || handles[i] != c.handle) {
            ++wrong;
        }
        owner.erase(it);
    }
    std::printf("calls=%u threads=%u wrong=%u unmatched=%u missing=%zu\n", n, threads, wrong,
                unmatched, owner.size());
    return 0;
}

// Repeated opens under the dlsym shadow: how many lookups, what came back.
int lookups(unsigned times, const char* name) {
    std::string results;
    for (unsigned i = 0; i < times; ++i) {
        if (i != 0) results += ',';
        results += dlopen(name, RTLD_NOW) != nullptr ? "handle" : "null";
    }
    const auto counter = symbol<unsigned (*)()>(RTLD_DEFAULT, "shadow_dlopen_lookups");
    std::printf("results=%s lookups=%d\n", results.c_str(),
                counter != nullptr ? static_cast<int>(counter()) : -1);
    return 0;
}

// Opens a file lazily: a library that binds immediately still resolves (and
// fails on) every import now.
int open_lazily(const char* path) {
    if (dlopen(path, RTLD_LAZY | RTLD_LOCAL) == nullptr) {
        std::printf("open=fail error=%s\n", last_error().c_str());
        return 0;
    }
    std::printf("open=ok\n");
    return 0;
}

// A library opened through the interposer opens another one itself.
int inner_open(const char* loader, const char* target) {
    void* handle = dlopen(loader, RTLD_NOW);
    const auto open = symbol<void* (*)(const char*)>(handle, "inner_open");
    if (open == nullptr || open(target) == nullptr) {
        std::printf("inner=fail error=%s\n", last_error().c_str());
        return 1;
    }
    std::printf("global=%s\n", yes_no(dlsym(RTLD_DEFAULT, "fixture_marker") != nullptr));
    return 0;
}

// The interposer loaded late, with dlopen, rather than ahead of libc. Its
// dlopen is then reached only through its handle; the process's own calls
// keep binding to libc.
int late(const char* library, const char* scope, const char* how, const char* fixture) {
    const int mode = RTLD_NOW | (std::strcmp(scope, "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL);
    void* handle = dlopen(library, mode);
    const auto through = symbol<dlopen_fn>(handle, "dlopen");
    if (through == nullptr) {
        std::printf("late=fail error=%s\n", last_error().c_str());
        return 1;
    }
    return isolation(fixture, std::strcmp(how, "via-handle") == 0 ? through : &dlopen);
}

// What the constructor of the ctor_opener fixture saw before main.
int constructor_result() {
    const auto handle = static_cast<void**>(dlsym(RTLD_DEFAULT, "ctor_handle"));
    const auto global = static_cast<int*>(dlsym(RTLD_DEFAULT, "ctor_saw_global"));
    if (handle == nullptr || global == nullptr) {
        std::printf("ctor=absent\n");
        return 1;
    }
    std::printf("ctor_open=%s global=%s\n", *handle != nullptr ? "ok" : "fail",
                *global < 0 ? "unknown" : yes_no(*global != 0));
    return 0;
}

// dlopen in a forked child, with the slot filled before the fork or not.
int fork_open(const char* when, const char* fixture) {
    if (std::strcmp(when, "after-first-call") == 0) dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int rc = isolation(fixture);
        std::fflush(stdout);
        _exit(rc);
    }
    int status = -1;
    waitpid(child, &status, 0);
    std::printf("child=%s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed");
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: probe isolation PATH | promote PATH global|local | plugin bare|origin | self |\n"
                 "             bad-mode NAME MODE |\n"
                 "             first-null MODE | race THREADS SEED | lookups TIMES NAME | open PATH |\n"
                 "             inner-open LOADER TARGET | late LIBRARY global|local via-handle|plain PATH |\n"
                 "             ctor | fork-open fresh|after-first-call PATH\n");
    return 2;
}

int number(const char* text) { return static_cast<int>(std::strtoul(text, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "isolation" && argc == 3) return isolation(argv[2]);
    if (command == "plugin" && argc == 3) return plugin(argv[2]);
    if (command == "promote" && argc == 4) return promote(argv[2], argv[3]);
    if (command == "self" && argc == 2) return self();
    if (command == "bad-mode" && argc == 4) return bad_mode(argv[2], number(argv[3]));
    if (command == "first-null" && argc == 3) return first_null(number(argv[2]));
    if (command == "race" && argc == 4)
        return race(static_cast<unsigned>(number(argv[2])), std::strtoull(argv[3], nullptr, 0));
    if (command == "lookups" && argc == 4)
        return lookups(static_cast<unsigned>(number(argv[2])), argv[3]);
    if (command == "open" && argc == 3) return open_lazily(argv[2]);
    if (command == "inner-open" && argc == 4) return inner_open(argv[2], argv[3]);
    if (command == "late" && argc == 6) return late(argv[2], argv[3], argv[4], argv[5]);
    if (command == "ctor" && argc == 2) return constructor_result();
    if (command == "fork-open" && argc == 4) return fork_open(argv[2], argv[3]);
    return usage();
}
