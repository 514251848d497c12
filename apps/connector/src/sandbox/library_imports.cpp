#include "sandbox/library_imports.hpp"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>

#include "core/code_pages.hpp"

namespace kelm::sandbox {

#if defined(__x86_64__)
namespace {

struct PatchRun {
    std::string_view library;
    std::span<const ImportRedirect> redirects;
    std::vector<std::string_view> redirected;
};

// The addresses in a loaded object's dynamic section: the loader has
// relocated them in place on this platform, but an unrelocated one is an
// offset from the object's base.
template <typename T>
const T* dynamic_pointer(ElfW(Addr) base, ElfW(Addr) value) {
    return reinterpret_cast<const T*>(value < base ? base + value : value);
}

ElfW(Addr) page_start(ElfW(Addr) address) {
    return address & ~static_cast<ElfW(Addr)>(core::page_bytes() - 1);
}

// Slots the loader made read-only after relocating them are opened for the
// one write. `relro_start` and `relro_end` are the pages it protected.
bool patch_slot(void** slot, void* replacement, ElfW(Addr) relro_start, ElfW(Addr) relro_end) {
    const auto address = reinterpret_cast<ElfW(Addr)>(slot);
    const bool read_only = address >= relro_start && address < relro_end;
    void* page = reinterpret_cast<void*>(page_start(address));
    if (read_only && mprotect(page, core::page_bytes(), PROT_READ | PROT_WRITE) != 0) return false;
    __atomic_store_n(slot, replacement, __ATOMIC_RELEASE);
    if (read_only) mprotect(page, core::page_bytes(), PROT_READ);
    return true;
}

int patch_library(dl_phdr_info* info, std::size_t, void* data) {
    auto& run = *static_cast<PatchRun*>(data);
    const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (name.find(run.library) == std::string_view::npos) return 0;
    const ElfW(Addr) base = info->dlpi_addr;
    const ElfW(Dyn)* dynamic = nullptr;
    ElfW(Addr) relro_start = 0;
    ElfW(Addr) relro_end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + header.p_vaddr);
        // The loader protects whole pages: from the one the segment starts
        // in up to the last page it fills, the part-filled page after it
        // staying writable. Restoring a slot of that page to read-only
        // would leave the data beside it unwritable.
        if (header.p_type == PT_GNU_RELRO) {
            relro_start = page_start(base + header.p_vaddr);
            relro_end = page_start(base + header.p_vaddr + header.p_memsz);
        }
    }
    if (dynamic == nullptr) return 1;
    const ElfW(Sym)* symbols = nullptr;
    const char* names = nullptr;
    const ElfW(Rela)* plt_relocations = nullptr;
    std::size_t plt_bytes = 0;
    const ElfW(Rela)* relocations = nullptr;
    std::size_t relocation_bytes = 0;
    for (const auto* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: symbols = dynamic_pointer<ElfW(Sym)>(base, d->d_un.d_ptr); break;
            case DT_STRTAB: names = dynamic_pointer<char>(base, d->d_un.d_ptr); break;
            case DT_JMPREL: plt_relocations = dynamic_pointer<ElfW(Rela)>(base, d->d_un.d_ptr); break;
            case DT_PLTRELSZ: plt_bytes = d->d_un.d_val; break;
            case DT_RELA: relocations = dynamic_pointer<ElfW(Rela)>(base, d->d_un.d_ptr); break;
            case DT_RELASZ: relocation_bytes = d->d_un.d_val; break;
            default: break;
        }
    }
    if (symbols == nullptr || names == nullptr) return 1;
    auto patch_table = [&](const ElfW(Rela)* table, std::size_t bytes) {
        if (table == nullptr) return;
        for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
            const auto type = ELF64_R_TYPE(table[i].r_info);
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const std::string_view symbol = names + symbols[ELF64_R_SYM(table[i].r_info)].st_name;
            const auto found = std::ranges::find(run.redirects, symbol, &ImportRedirect::name);
            if (found == run.redirects.end()) continue;
            if (patch_slot(reinterpret_cast<void**>(base + table[i].r_offset), found->replacement, relro_start,
                           relro_end))
                run.redirected.push_back(found->name);
        }
    };
    patch_table(plt_relocations, plt_bytes);
    patch_table(relocations, relocation_bytes);
    return 1;
}

}  // namespace
#endif

std::vector<std::string_view> redirect_library_imports(std::string_view library,
                                                       std::span<const ImportRedirect> redirects) {
#if defined(__x86_64__)
    PatchRun run{library, redirects, {}};
    dl_iterate_phdr(&patch_library, &run);
    return run.redirected;
#else
    return {};
#endif
}

}  // namespace kelm::sandbox
