// A folder of a test's own under the system's temporary directory: made
// with a name no other run can take, and removed with all it holds when the
// test is done, so tests and runs side by side never share their fixtures.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace kelm::test_support {

class ScratchDir {
public:
    // The folder is named "kelm-<label>-" and six random characters.
    explicit ScratchDir(std::string_view label = "test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("kelm-" + std::string(label) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a folder like " << pattern;
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace kelm::test_support
