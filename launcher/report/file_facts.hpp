// SPDX-License-Identifier: MIT
// What a file on disk says of itself, for the objects the diagnostics or a
// live process name. The analysis asks through an interface, so that unit
// tests and fuzz targets fill it from a table and only the program reads ELF.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

struct file_facts {
    std::string soname;
    bool defines_dlopen = false;
    bool imports_dlsym = false;  // it can look up a next definition (dlsym or dlvsym)
    std::string openssl_export;  // an OpenSSL symbol it defines, if any
    std::vector<std::string> needed;  // its DT_NEEDED names, in order
    // The file's identity: one file under two directories is one object.
    dev_t device = 0;
    ino_t inode = 0;
};

class file_facts_source {
public:
    virtual ~file_facts_source() = default;
    // Null when the file cannot be read as a 64-bit ELF object.
    virtual const file_facts* get(std::string_view path) = 0;
};

// Reads the facts from the file's dynamic section and symbol table, looking
// symbols up through its hash tables; nullopt if the file cannot be read as a
// 64-bit ELF object. Only regular files are opened, never waiting on a FIFO.
std::optional<file_facts> read_elf(const std::string& path);
// The same from bytes already in memory (fuzzers, and files read otherwise).
std::optional<file_facts> read_elf_bytes(const unsigned char* data, std::size_t size);

// Files on disk, each read once however many processes map it. `root`, when
// given, is put before every absolute path (/proc/PID/root for a process in
// another mount namespace).
class elf_files final : public file_facts_source {
public:
    explicit elf_files(std::string root = {}) : root_(std::move(root)) {}
    const file_facts* get(std::string_view path) override;

private:
    std::string root_;
    std::map<std::string, std::optional<file_facts>, std::less<>> files_;
};

// A table of facts by path, for tests and fuzz targets.
class facts_table final : public file_facts_source {
public:
    std::map<std::string, file_facts, std::less<>> entries;
    const file_facts* get(std::string_view path) override {
        const auto it = entries.find(path);
        return it == entries.end() ? nullptr : &it->second;
    }
};

}  // namespace report
