#pragma once
// Small text helpers shared by the tests that read what the binary printed.

#include <string>
#include <vector>

namespace testing_support {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The command line as a user would type it, for failure messages.
inline std::string joined(const std::vector<std::string>& args) {
    std::string text = "tarvik";
    for (const auto& arg : args) text += " " + arg;
    return text;
}

/// The lines of `text`, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace testing_support
