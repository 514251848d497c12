#include "core/code_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

namespace kelm::core {
namespace {

bool has_text_relocations(const dl_phdr_info& info) {
    for (std::size_t i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info.dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC) continue;
        const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
        for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_TEXTREL) return true;
            if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
        }
    }
    return false;
}

// The kernel's shared object has no file behind it.
bool is_kernel_object(const dl_phdr_info& info) {
    const std::string_view name = info.dlpi_name == nullptr ? "" : info.dlpi_name;
    return name.starts_with("linux-vdso") || name.starts_with("linux-gate");
}

bool traced() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("TracerPid:")) return line.find_first_not_of(" \t0", 10) != std::string::npos;
    return false;
}

int collect_object(dl_phdr_info* info, std::size_t, void* data) {
    auto& ranges = *static_cast<std::vector<PageRange>*>(data);
    if (is_kernel_object(*info)) return 0;
    const auto found = read_only_pages(std::span<const ElfW(Phdr)>(info->dlpi_phdr, info->dlpi_phnum),
                                       info->dlpi_addr, has_text_relocations(*info), page_bytes());
    ranges.insert(ranges.end(), found.begin(), found.end());
    return 0;
}

}  // namespace

std::size_t page_bytes() {
    static const auto bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

std::vector<PageRange> read_only_pages(std::span<const ElfW(Phdr)> headers, std::uintptr_t bias,
                                       bool text_relocations, std::size_t page_bytes) {
    std::vector<PageRange> out;
    if (text_relocations) return out;
    for (const auto& ph : headers) {
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
        const std::uintptr_t start = bias + ph.p_vaddr;
        const std::uintptr_t begin = (start + page_bytes - 1) / page_bytes * page_bytes;
        const std::uintptr_t end = (start + ph.p_memsz) / page_bytes * page_bytes;
        if (begin < end) out.push_back({begin, end});
    }
    return out;
}

std::size_t hand_back_code_pages() {
    if (traced()) return 0;
    std::vector<PageRange> ranges;
    dl_iterate_phdr(collect_object, &ranges);
    std::size_t bytes = 0;
    for (const auto& range : ranges)
        if (madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_DONTNEED) == 0)
            bytes += range.end - range.begin;
    return bytes;
}

}  // namespace kelm::core
