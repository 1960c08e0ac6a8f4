/*
 * Implements the temporary-folder helpers: TempDir builds a unique folder from a mkdtemp pattern
 * and deletes the whole tree on destruction, write_file replaces a file by renaming a sibling into
 * place, and read_lines splits a file on newlines.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

TempDir::TempDir(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so afterwards pattern holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error code is ignored so that the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string &path, const std::string &content) {
    std::string tmp = path + ".writing";
    std::ofstream(tmp, std::ios::binary) << content;
    std::rename(tmp.c_str(), path.c_str());
}

std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
