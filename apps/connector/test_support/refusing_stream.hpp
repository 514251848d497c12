// An output stream that takes nothing, as standard output on a full disk or
// a closed pipe: every write fails and the stream goes bad.
#pragma once

#include <ostream>
#include <streambuf>

namespace kelm::test_support {

class RefusingStream : public std::ostream {
public:
    RefusingStream() : std::ostream(&buffer_) {}

private:
    struct Refusing : std::streambuf {
        int_type overflow(int_type) override { return traits_type::eof(); }
        std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
        int sync() override { return -1; }
    };
    Refusing buffer_;
};

}  // namespace kelm::test_support
