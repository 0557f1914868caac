// Reads the dynamic loader's own diagnostics (LD_DEBUG=files,scopes written
// through LD_DEBUG_OUTPUT, one file per process image) and tells, for every
// process of a run, whether the interposer was active and which OpenSSL
// libraries were isolated and which were not, and how each came in.
//
// "Isolated" is what the loader shows: the library's own scope is searched
// before the global scope, and the library was never added to the global
// scope. Nothing is taken from the interposer itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace report {

// What a file on disk says of itself, for the objects the diagnostics name.
struct elf_facts {
    std::string soname;
    bool defines_dlopen = false;
};

// Reads the soname and whether the dynamic symbol table defines dlopen;
// nullopt if the file cannot be read as a 64-bit ELF object.
std::optional<elf_facts> read_elf(const std::string& path);

// How an object came into the process.
struct arrival {
    enum kind_t { at_start, needed, opened, unknown } kind = unknown;
    std::string requested;  // the name it was asked for by
    std::string by;         // the object that needed or opened it
};

struct object {
    std::string path;
    arrival came;
    std::vector<std::string> first_scope;  // the scope searched first for it
    bool added_to_global = false;
};

// One process image: what one program did in one process.
struct image {
    int pid = 0;
    int forked_from = 0;  // the process whose diagnostics file this came in
    std::string program;
    std::vector<std::string> global_scope;  // the main program's scope at start
    std::vector<std::string> order;         // objects in the order they came
    std::map<std::string, object> objects;  // by path
    bool started = false;                   // its start-up scopes were seen
    bool own_events = false;                // a forked copy: did anything after the fork
};

// Parses the diagnostics of one file, which the process PID wrote (lines of
// other PIDs in it come from children that forked without exec).
std::vector<image> parse(const std::string& text, int pid);

// The report for a run: the images in order, what the run's own command did
// (exit status or signal), and its process id. Returns the text.
struct outcome {
    int pid = 0;
    int exit_status = -1;
    int signal = 0;
};
std::string render(const std::vector<image>& images, const outcome& command,
                   const std::string& interposer_name = "libloadinterposer.so");

}  // namespace report
