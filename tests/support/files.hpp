// SPDX-License-Identifier: MIT
// Small file helpers for the tests and benchmarks.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace files {

inline std::string bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Permission bits, not following a symbolic link; 0 if it does not exist.
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A fresh directory under /tmp, removed when the object goes.
class temporary_directory {
public:
    explicit temporary_directory(const std::string& tag) {
        std::string templ = "/tmp/loadinterposer-" + tag + "-XXXXXX";
        if (mkdtemp(templ.data()) != nullptr) path_ = templ;
    }
    ~temporary_directory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace files
