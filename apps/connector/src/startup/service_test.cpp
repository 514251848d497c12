// The error report the entry writes for a failed start, and the loopback
// test of the bind address.
#include "startup/service.hpp"

#include <gtest/gtest.h>

#include "startup/startup_checks.hpp"

namespace kelm::startup {
namespace {

// The layout of the report depends on how many causes there are: none leaves out the "Caused by"
// block, one is indented without a number, and two or more are numbered from 0.
TEST(ErrorReport, MessageAndNumberedCauses) {
    Error none("bad");
    EXPECT_EQ(error_report(none), "Error: bad\n");
    Error one("cannot bind HTTP server to 127.0.0.1:3000");
    one.caused_by("Address already in use (os error 98)");
    EXPECT_EQ(error_report(one),
              "Error: cannot bind HTTP server to 127.0.0.1:3000\n\nCaused by:\n    Address already in use (os error "
              "98)\n");
    // Causes print in the order they were attached, so "middle" gets 0 and "inner" gets 1.
    Error two("outer");
    two.caused_by("middle").caused_by("inner");
    EXPECT_EQ(error_report(two), "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
}

TEST(BindAddress, LoopbackOrNot) {
    struct Case {
        const char* addr;
        bool loopback;
    };
    for (const Case& c :
         {Case{"127.0.0.1", true}, Case{" 127.0.0.1 ", true}, Case{"[::1]", true}, Case{"::1", true},
          Case{"LocalHost", true}, Case{"127.10.0.3", true}, Case{"0.0.0.0", false}, Case{"192.168.1.4", false},
          Case{"::", false}, Case{"example.com", false}, Case{"127.0.0.256", false}, Case{"127.1", false},
          Case{"0:0:0:0:0:0:0:1", true}, Case{"[0::1]", true}, Case{"::2", false}}) {
        // Streaming the address names the failing row, and EXPECT lets the remaining rows run.
        EXPECT_EQ(is_loopback(c.addr), c.loopback) << c.addr;
    }
}

}  // namespace
}  // namespace kelm::startup
