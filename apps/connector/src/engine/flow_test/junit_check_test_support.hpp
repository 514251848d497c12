// The JUnit reports of the flow tests read back by xmllint (libxml2), a
// parser of its own: whether a file is well-formed XML, and XPath values.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace kelm::pipeline::flow_test::junit_check {

inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command's standard output and its exit status.
inline std::pair<std::string, int> run_shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Empty when the file is well-formed, else xmllint's complaint.
inline std::string xml_problems(const std::filesystem::path& file) {
    auto [out, status] = run_shell("xmllint --noout " + shell_quote(file.string()) + " 2>&1");
    return status == 0 ? std::string() : out + " (status " + std::to_string(status) + ")";
}

// The string value of an XPath expression over the file, without the line
// break xmllint ends it with.
inline std::string xpath(const std::filesystem::path& file, const std::string& expression) {
    std::string value = run_shell("xmllint --xpath " + shell_quote("string(" + expression + ")") + " " +
                     shell_quote(file.string()) + " 2>/dev/null")
                            .first;
    if (value.ends_with('\n')) value.pop_back();
    return value;
}

}  // namespace kelm::pipeline::flow_test::junit_check
