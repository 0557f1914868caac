// SPDX-License-Identifier: MIT
// The parts of readelf's output the file tests compare, parsed into plain
// values. Wide output (-W) keeps one entry per line.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace elf {

// The library the file checks read: the build's own, or the one named by
// LOADINTERPOSER_FILE_UNDER_TEST (the packaged copy).
inline std::string file_under_test(const std::string& built) {
    const char* other = std::getenv("LOADINTERPOSER_FILE_UNDER_TEST");
    return other != nullptr ? other : built;
}

inline std::string run_tool(const std::vector<std::string>& argv) {
    // Standard output and standard error come back as one text and the exit code is dropped, so
    // callers judge a run only by the lines that fit their patterns.
    return process::run(argv).output;
}

// For a row ending in (NEEDED) Shared library: [libc.so.6], the tag is NEEDED without its
// parentheses and the value is all the text after it, label and brackets included.
struct dynamic_entry {
    std::string tag;
    std::string value;
};

// Address, offset and size are read as hexadecimal, index and alignment as decimal. Flags are
// empty when readelf leaves that column blank.
struct section {
    unsigned index = 0;
    std::string name;
    std::string type;
    unsigned long address = 0;
    unsigned long offset = 0;
    unsigned long size = 0;
    std::string flags;
    unsigned long align = 0;
};

// Flags are stored without blanks, so "R E" becomes "RE". The section names come from a later part
// of readelf's output than the type and flags.
struct segment {
    std::string type;
    std::string flags;
    std::vector<std::string> sections;
};

struct symbol {
    std::string name;     // without version
    std::string version;  // after @ or @@, empty if none
    std::string type;
    std::string bind;
    std::string visibility;
    std::string ndx;      // UND for imports
    // Stays -1 unless the row ends in a number in parentheses.
    int version_index = -1;
};

// Holds only the tool's name and the file's path. Each query starts readelf again and parses its
// text, with nothing cached, so a caller that needs several facts from one table should keep the
// returned vector.
class file {
public:
    file(std::string readelf, std::string path) : readelf_(std::move(readelf)), path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    std::string header_field(const std::string& name) const {
        // The name goes into the pattern unescaped, so regex characters in it act as such. The
        // lazy group leaves trailing blanks out of the value.
        const std::regex field("^\\s*" + name + ":\\s+(.*?)\\s*$");
        for (const auto& line : files::lines_of(run({"-hW"}))) {
            std::smatch m;
            if (std::regex_match(line, m, field)) return m[1];
        }
        // An empty string means that no line carried the field.
        return {};
    }

    std::vector<dynamic_entry> dynamic() const {
        std::vector<dynamic_entry> result;
        const std::regex entry(R"(^\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*?)\s*$)");
        for (const auto& line : files::lines_of(run({"-dW"}))) {
            std::smatch m;
            if (std::regex_match(line, m, entry)) result.push_back({m[1], m[2]});
        }
        return result;
    }

    std::vector<std::string> dynamic_values(const std::string& tag) const {
        std::vector<std::string> values;
        for (const auto& e : dynamic())
            if (e.tag == tag) values.push_back(e.value);
        return values;
    }

    // The needed libraries' names, in order.
    std::vector<std::string> needed() const {
        std::vector<std::string> names;
        // Cuts out what stands between the brackets. In "Shared library: [libc.so.6]" they are at
        // 16 and 26, so 26 - 16 - 1 = 9 characters are taken from position 17.
        for (const auto& v : dynamic_values("NEEDED"))
            names.push_back(v.substr(v.find('[') + 1, v.find(']') - v.find('[') - 1));
        return names;
    }

    // Whether the needed list names `first` before `second`.
    bool needs_before(const std::string& first, const std::string& second) const {
        const auto names = needed();
        const auto a = std::find(names.begin(), names.end(), first);
        const auto b = std::find(names.begin(), names.end(), second);
        // A name that is missing makes the answer false, whichever of the two it is.
        return a != names.end() && b != names.end() && a < b;
    }

    std::vector<section> sections() const {
        std::vector<section> result;
        // The unnamed section 0 has one column too few to match and is left out, so a place in the
        // result is not the section's number; use the index field for that. The entry size, link
        // and info columns are matched but not kept.
        const std::regex row(
            R"(^\s*\[\s*(\d+)\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)\s+\d+\s+\d+\s+(\d+)\s*$)");
        for (const auto& line : files::lines_of(run({"-SW"}))) {
            std::smatch m;
            if (!std::regex_match(line, m, row)) continue;
            result.push_back({static_cast<unsigned>(std::stoul(m[1])), m[2], m[3],
                              std::stoul(m[4], nullptr, 16), std::stoul(m[5], nullptr, 16),
                              std::stoul(m[6], nullptr, 16), m[7], std::stoul(m[8])});
        }
        return result;
    }

    std::optional<section> find_section(const std::string& name) const {
        for (const auto& s : sections())
            if (s.name == name) return s;
        return std::nullopt;
    }

    std::vector<segment> segments() const {
        std::vector<segment> result;
        const auto text = files::lines_of(run({"-lW"}));
        // Columns are type, offset, two addresses, two sizes, flags and alignment. Every program
        // header has to match here, because the mapping below refers to segments by their position
        // in the result.
        const std::regex header(R"(^\s+([A-Z_]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+([RWE ]+?)\s+0x[0-9a-f]+\s*$)");
        const std::regex mapping(R"(^\s+(\d\d)\s*(.*?)\s*$)");
        bool in_mapping = false;
        for (const auto& line : text) {
            std::smatch m;
            // The output has two parts, headers first and then the mapping. This title line
            // switches from one row pattern to the other.
            if (line.find("Section to Segment mapping") != std::string::npos) {
                in_mapping = true;
                continue;
            }
            if (!in_mapping && std::regex_match(line, m, header)) {
                std::string flags = m[2];
                flags.erase(std::remove(flags.begin(), flags.end(), ' '), flags.end());
                result.push_back({m[1], flags, {}});
            } else if (in_mapping && std::regex_match(line, m, mapping)) {
                const auto index = std::stoul(m[1]);
                std::istringstream names(m[2]);
                // A row "02 .init .text" adds both names to the third segment. A number without a
                // header makes at() throw instead of writing out of bounds.
                for (std::string n; names >> n;) result.at(index).sections.push_back(n);
            }
        }
        return result;
    }

    // Symbols of one table: ".dynsym" or ".symtab".
    std::vector<symbol> symbols(const std::string& table) const {
        std::vector<symbol> result;
        // A row ending in "UND dlopen@V1 (3)" gives ndx UND, name dlopen, version V1 and version
        // index 3. Rows without a name do not match.
        const std::regex row(
            R"(^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(\w+)\s+(\w+)\s+(\S+)\s+([^@\s]+)(?:@@?(\S+))?(?:\s+\((\d+)\))?\s*$)");
        bool in_table = false;
        for (const auto& line : files::lines_of(run({"-sW"}))) {
            if (line.rfind("Symbol table '", 0) == 0) {
                // One run prints the tables one after another, and each title turns collection on
                // or off. The closing quote in the comparison demands the full table name, not
                // just a prefix.
                in_table = line.rfind("Symbol table '" + table + "'", 0) == 0;
                continue;
            }
            std::smatch m;
            if (in_table && std::regex_match(line, m, row)) {
                // The struct puts name and version first while the row prints them last, hence the
                // group order. An unmatched version group becomes an empty string.
                symbol s{m[5], m[6], m[1], m[2], m[3], m[4], -1};
                if (m[7].matched) s.version_index = std::stoi(m[7]);
                result.push_back(s);
            }
        }
        return result;
    }

    // Version needs: file -> {version name -> version index}.
    std::map<std::string, std::map<std::string, int>> version_needs() const {
        std::map<std::string, std::map<std::string, int>> result;
        const std::regex file_row(R"(^\s*(?:0x)?[0-9a-f]+: Version: \d+\s+File: (\S+)\s+Cnt: \d+\s*$)");
        const std::regex name_row(R"(^\s*0x[0-9a-f]+:\s+Name: (\S+)\s+Flags: \S+\s+Version: (\d+)\s*$)");
        std::string current;
        bool in_needs = false;
        for (const auto& line : files::lines_of(run({"-VW"}))) {
            if (line.rfind("Version needs section", 0) == 0) {
                in_needs = true;
                continue;
            }
            // Rows inside a block are indented, so a line that starts with "Version " is the title
            // of another block and ends this one.
            if (line.rfind("Version ", 0) == 0 || line.rfind("Version symbols", 0) == 0) in_needs = false;
            std::smatch m;
            if (!in_needs) continue;
            if (std::regex_match(line, m, file_row)) {
                current = m[1];
                // Creates the file's entry even if no name rows follow. Later name rows are filed
                // under it until the next file row.
                result[current];
            } else if (std::regex_match(line, m, name_row)) {
                result[current][m[1]] = std::stoi(m[2]);
            }
        }
        return result;
    }

    // The command line is built front to back: inserting readelf before the
    // arguments made GCC 14 at -O3 warn falsely (array-bounds) in the
    // vector's reallocation.
    std::string run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv;
        // Two more than the options: the tool in front and the file at the end.
        argv.reserve(args.size() + 2);
        argv.push_back(readelf_);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(path_);
        return run_tool(argv);
    }

private:
    std::string readelf_;
    std::string path_;
};

}  // namespace elf
