// Reads what a local reporter wrote back through corvatide-dump, the tool
// people use for it, and picks the printed JSON objects apart.
#ifndef CORVATIDE_TEST_DUMP_READER_H
#define CORVATIDE_TEST_DUMP_READER_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using JsonObject = std::vector<std::pair<std::string, std::string>>;

// Runs corvatide-dump on `path` (a file or a directory of message files)
// and returns its output lines.
inline std::vector<std::string> dump_lines(const std::string &path) {
    std::string command = CORVATIDE_BINARY_DIR "/tools/dump/corvatide-dump '" + path + "'";
    std::vector<std::string> lines;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return lines;
    std::string line;
    int c;
    while ((c = std::fgetc(pipe)) != EOF) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
    return lines;
}

// A JSON string starting at text[i] (the opening quote); leaves i after it.
inline std::string json_string(const std::string &text, size_t &i) {
    std::string out;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char e = text[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;  // \u escapes stay raw: not needed here
        } else {
            out += text[i];
        }
    }
    ++i;
    return out;
}

// Keys in document order with their values: strings unescaped, everything
// else (numbers, literals, nested objects) as printed.
inline JsonObject json_object(const std::string &text) {
    JsonObject object;
    size_t i = text.find('{');
    if (i == std::string::npos) return object;
    ++i;
    while (i < text.size() && text[i] != '}') {
        if (text[i] != '"') {
            ++i;  // separators
            continue;
        }
        std::string key = json_string(text, i);
        while (i < text.size() && (text[i] == ':' || text[i] == ' ')) ++i;
        std::string value;
        if (text[i] == '"') {
            value = json_string(text, i);
        } else {
            int depth = 0;
            for (; i < text.size(); ++i) {
                char c = text[i];
                if (c == '"') {
                    size_t start = i;
                    json_string(text, i);
                    value += text.substr(start, i - start);
                    --i;
                    continue;
                }
                if (depth == 0 && (c == ',' || c == '}')) break;
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') --depth;
                value += c;
            }
        }
        object.emplace_back(key, value);
    }
    return object;
}

inline std::vector<std::string> keys_of(const JsonObject &object) {
    std::vector<std::string> keys;
    for (const auto &element : object) keys.push_back(element.first);
    return keys;
}

inline std::string value_of(const JsonObject &object, const std::string &key) {
    for (const auto &element : object)
        if (element.first == key) return element.second;
    return "<missing " + key + ">";
}

#endif
