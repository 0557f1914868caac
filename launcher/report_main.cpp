// loadinterposer-report: the report of one run of loadinterposer-run --report.
//   loadinterposer-report --pid PID (--status N | --signal N) [--output FILE] DIR
// DIR holds the loader's diagnostics files (PREFIX.PID, one per process
// image). Writes the report to FILE or standard output. A file that cannot be
// read, or a report that cannot be written, is an error: no report is made.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "report.hpp"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: loadinterposer-report --pid PID (--status N | --signal N) [--output FILE] DIR\n";
    return 2;
}

bool number(const std::string& text, int& value) {
    try {
        std::size_t used = 0;
        value = std::stoi(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    report::outcome command;
    std::string output, dir;
    bool have_pid = false, have_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--pid" && has_value && number(argv[++i], command.pid)) {
            have_pid = true;
        } else if (a == "--status" && has_value && number(argv[++i], command.exit_status)) {
            have_end = true;
        } else if (a == "--signal" && has_value && number(argv[++i], command.signal)) {
            have_end = true;
        } else if (a == "--output" && has_value) {
            output = argv[++i];
        } else if (dir.empty() && !a.empty() && a[0] != '-') {
            dir = a;
        } else {
            return usage();
        }
    }
    if (!have_pid || !have_end || dir.empty()) return usage();

    // Each file is one process's; its name ends in that process's id.
    std::map<int, fs::path> traces;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string ext = entry.path().extension().string();
        int pid = 0;
        if (ext.size() > 1 && number(ext.substr(1), pid)) traces[pid] = entry.path();
    }
    if (error) {
        std::cerr << "loadinterposer-report: cannot read " << dir << ": " << error.message() << "\n";
        return 1;
    }
    std::vector<report::image> images;
    // The command's own process first, then the others in the order they began.
    std::vector<std::pair<int, fs::path>> ordered(traces.begin(), traces.end());
    std::stable_partition(ordered.begin(), ordered.end(), [&](const auto& t) { return t.first == command.pid; });
    for (const auto& [pid, path] : ordered) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        if (!in || in.bad() || fs::is_directory(path)) {
            std::cerr << "loadinterposer-report: cannot read the loader's diagnostics " << path.string() << ": "
                      << (fs::is_directory(path) ? std::strerror(EISDIR) : std::strerror(errno)) << "\n";
            return 1;
        }
        for (auto& im : report::parse(text.str(), pid)) images.push_back(std::move(im));
    }
    const std::string text = report::render(images, command);
    if (output.empty()) {
        std::cout << text << std::flush;
        return std::cout ? 0 : 1;
    }
    std::ofstream out(output);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "loadinterposer-report: cannot write the report to " << output << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    return 0;
}
