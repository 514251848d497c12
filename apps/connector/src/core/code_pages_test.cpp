#include "core/code_pages.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

constexpr std::size_t kPage = 4096;

ElfW(Phdr) segment(std::uint32_t type, std::uint32_t flags, std::uintptr_t vaddr, std::size_t size) {
    ElfW(Phdr) ph{};
    ph.p_type = type;
    ph.p_flags = flags;
    ph.p_vaddr = vaddr;
    ph.p_memsz = size;
    ph.p_filesz = size;
    return ph;
}

TEST(CodePages, OnlyTheWholePagesOfReadOnlySegmentsAreTaken) {
    struct Case {
        const char* what;
        std::vector<ElfW(Phdr)> headers;
        bool text_relocations;
        std::vector<PageRange> expected;
    };
    const std::uintptr_t bias = 0x10000000;
    const std::vector<Case> cases = {
        {"code on page bounds", {segment(PT_LOAD, PF_R | PF_X, 0x1000, 3 * kPage)}, false,
         {{bias + 0x1000, bias + 0x4000}}},
        {"constants from the file's start", {segment(PT_LOAD, PF_R, 0, 0x2800)}, false, {{bias, bias + 0x2000}}},
        // The first and last pages may hold a neighbour's bytes.
        {"unaligned code keeps its inner pages", {segment(PT_LOAD, PF_R | PF_X, 0x18d0, 0x4000)}, false,
         {{bias + 0x2000, bias + 0x5000}}},
        {"a segment within one page gives none", {segment(PT_LOAD, PF_R, 0x1100, 0x800)}, false, {}},
        {"writable data and relocated constants are never taken",
         {segment(PT_LOAD, PF_R | PF_W, 0x8000, 4 * kPage), segment(PT_GNU_RELRO, PF_R, 0x8000, 2 * kPage)}, false,
         {}},
        {"other kinds of header are not loaded memory",
         {segment(PT_DYNAMIC, PF_R, 0x1000, kPage * 2), segment(PT_NOTE, PF_R, 0x3000, kPage * 2)}, false, {}},
        {"an object with text relocations is left whole", {segment(PT_LOAD, PF_R | PF_X, 0x1000, 3 * kPage)}, true,
         {}},
        {"an empty segment gives none", {segment(PT_LOAD, PF_R | PF_X, 0x1000, 0)}, false, {}},
        {"each read-only segment of an object",
         {segment(PT_LOAD, PF_R, 0, 0x1800), segment(PT_LOAD, PF_R | PF_X, 0x2000, 0x3000),
          segment(PT_LOAD, PF_R | PF_W, 0x6000, 0x1000)},
         false,
         {{bias, bias + 0x1000}, {bias + 0x2000, bias + 0x5000}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_only_pages(c.headers, bias, c.text_relocations, kPage), c.expected) << c.what;
}

// Resident kilobytes of the mapping that holds `address`.
std::size_t resident_kb_around(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = at >= begin && at < end;
            continue;
        }
        if (inside && line.starts_with("Rss:")) return std::stoul(line.substr(4));
    }
    return 0;
}

int twice(int n) {
    return 2 * n;
}
int thrice(int n) {
    return 3 * n;
}
// Function addresses relocated at load time, in data that is read-only
// after start: dropping its pages would bring back the file's unrelocated
// bytes, and the calls below would jump nowhere.
int (*const kCalls[])(int) = {twice, thrice};
const char* const kWords[] = {"alpha", "beta"};

TEST(CodePages, HandingBackDropsCodePagesAndTheProgramRunsOn) {
    const void* code = reinterpret_cast<const void*>(&resident_kb_around);
    const std::size_t before = resident_kb_around(code);
    ASSERT_GT(before, 0u);

    EXPECT_GT(hand_back_code_pages(), 0u);

    // Reading the smaps file runs code again, but far less than the test
    // program's start-up and the tests before this one did.
    EXPECT_LT(resident_kb_around(code), before);
    EXPECT_EQ(kCalls[0](21) + kCalls[1](1), 45);
    EXPECT_EQ(std::string(kWords[0]) + kWords[1], "alphabeta");
    std::vector<std::string> grown;
    for (int i = 0; i < 1000; ++i) grown.push_back(std::to_string(i));
    EXPECT_EQ(grown.back(), "999");
}

}  // namespace
}  // namespace kelm::core
