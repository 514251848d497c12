#include "sources/focas/lib_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelm::sources::focas {
namespace {

using namespace std::string_literals;

TEST(CheckFocasLibPath, AcceptsSharedLibraryFiles) {
    for (const char* p : {"/opt/fanuc/libfwlib32.so", "C:\\FANUC\\Fwlib64.dll", "fwlib.so", ".so", "/opt/a.b/x.so",
                          "/opt/fanuc/ lib .dll"})
        EXPECT_TRUE(check_focas_lib_path(p)) << p;
}

TEST(CheckFocasLibPath, RefusesWithTheFirstProblem) {
    struct Case {
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {"", "lib_path is empty"},
        // A NUL byte is reported before the other problems of the same path.
        {"/opt/\0../x.txt"s, "lib_path contains a NUL byte"},
        {"/opt/fanuc/x.so\0"s, "lib_path contains a NUL byte"},
        {"../lib/fwlib.so", "lib_path must not contain '..' (path traversal): ../lib/fwlib.so"},
        {"/opt/fanuc/..so", "lib_path must not contain '..' (path traversal): /opt/fanuc/..so"},
        {"C:\\FANUC\\..\\x.txt", "lib_path must not contain '..' (path traversal): C:\\FANUC\\..\\x.txt"},
        {"/opt/fanuc/libfwlib32.so.1", "lib_path must point at a .dll or .so file: /opt/fanuc/libfwlib32.so.1"},
        {"C:\\FANUC\\Fwlib64.DLL", "lib_path must point at a .dll or .so file: C:\\FANUC\\Fwlib64.DLL"},
        {"/opt/fanuc/fwlib.so ", "lib_path must point at a .dll or .so file: /opt/fanuc/fwlib.so "},
        {"fwlibso", "lib_path must point at a .dll or .so file: fwlibso"},
    };
    for (const auto& c : cases) {
        auto r = check_focas_lib_path(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, c.message) << c.path;
    }
}

}  // namespace
}  // namespace kelm::sources::focas
