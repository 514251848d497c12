#include "sandbox/js_engine_allocations.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <js/Interrupt.h>
#include <jsapi.h>

namespace kelm::sandbox {

namespace {

thread_local ChargeEngineAllocations* charge_here = nullptr;

struct Charged {
    std::shared_ptr<EngineAllocationBudget> budget;
    std::size_t bytes = 0;
};

// The charged blocks by address, spread over shards so that the lanes and
// the engine's helper threads, which free in the background, rarely meet
// on one lock.
struct Shard {
    std::mutex mutex;
    std::unordered_map<const void*, Charged> blocks;
};
constexpr std::size_t kShards = 64;

Shard& shard_of(const void* p) {
    // Never destroyed: the engine still frees at exit, after static objects
    // are gone.
    static auto* shards = new Shard[kShards];
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL;
    return shards[bits >> 58];
}

void remember(const void* p, std::shared_ptr<EngineAllocationBudget> budget, std::size_t bytes) {
    budget->add(bytes);
    Shard& shard = shard_of(p);
    std::lock_guard lock(shard.mutex);
    shard.blocks.insert_or_assign(p, Charged{std::move(budget), bytes});
}

// Takes `p` off its budget before it goes back to the allocator, which may
// hand the address out again at once.
std::optional<Charged> forget(void* p) {
    if (p == nullptr) return std::nullopt;
    // A charged block is at least kChargedBlockBytes long; most freed blocks
    // are shorter and need no look-up.
    if (malloc_usable_size(p) < kChargedBlockBytes) return std::nullopt;
    Shard& shard = shard_of(p);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.blocks.find(p);
    if (it == shard.blocks.end()) return std::nullopt;
    Charged charged = std::move(it->second);
    shard.blocks.erase(it);
    lock.unlock();
    charged.budget->take(charged.bytes);
    return charged;
}

void* charged_malloc(std::size_t bytes) {
    ChargeEngineAllocations* charge = charge_here;
    if (charge == nullptr || bytes < kChargedBlockBytes) return std::malloc(bytes);
    if (charge->refuses(bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = std::malloc(bytes);
    if (p != nullptr) charge->charge(p, bytes);
    return p;
}

void* charged_calloc(std::size_t count, std::size_t size) {
    ChargeEngineAllocations* charge = charge_here;
    std::size_t bytes = 0;
    if (charge == nullptr || __builtin_mul_overflow(count, size, &bytes) || bytes < kChargedBlockBytes)
        return std::calloc(count, size);
    if (charge->refuses(bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = std::calloc(count, size);
    if (p != nullptr) charge->charge(p, bytes);
    return p;
}

void* charged_realloc(void* old, std::size_t bytes) {
    if (old == nullptr) return charged_malloc(bytes);
    ChargeEngineAllocations* charge = charge_here;
    if (charge != nullptr && bytes >= kChargedBlockBytes && charge->refuses(bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    auto was = forget(old);
    void* p = std::realloc(old, bytes);
    if (p == nullptr && bytes != 0) {
        // The old block stands and stays charged where it was.
        if (was) remember(old, std::move(was->budget), was->bytes);
        return nullptr;
    }
    if (p != nullptr && charge != nullptr && bytes >= kChargedBlockBytes) charge->charge(p, bytes);
    return p;
}

int charged_posix_memalign(void** out, std::size_t alignment, std::size_t bytes) {
    ChargeEngineAllocations* charge = charge_here;
    if (charge == nullptr || bytes < kChargedBlockBytes) return posix_memalign(out, alignment, bytes);
    if (charge->refuses(bytes)) return ENOMEM;
    const int failed = posix_memalign(out, alignment, bytes);
    if (failed == 0) charge->charge(*out, bytes);
    return failed;
}

void charged_free(void* p) {
    forget(p);
    std::free(p);
}

struct Replacement {
    std::string_view name;
    void* wrapper;
};

const Replacement replacements[] = {
    {"malloc", reinterpret_cast<void*>(&charged_malloc)},
    {"calloc", reinterpret_cast<void*>(&charged_calloc)},
    {"realloc", reinterpret_cast<void*>(&charged_realloc)},
    {"posix_memalign", reinterpret_cast<void*>(&charged_posix_memalign)},
    {"free", reinterpret_cast<void*>(&charged_free)},
};

struct PatchRun {
    int patched = 0;
    bool freed_too = false;
};

// The addresses in a loaded object's dynamic section: the loader has
// relocated them in place on this platform, but an unrelocated one is an
// offset from the object's base.
template <typename T>
const T* dynamic_pointer(ElfW(Addr) base, ElfW(Addr) value) {
    return reinterpret_cast<const T*>(value < base ? base + value : value);
}

void patch_slot(void** slot, void* wrapper, ElfW(Addr) relro_start, ElfW(Addr) relro_end) {
    const auto address = reinterpret_cast<ElfW(Addr)>(slot);
    const bool read_only = address >= relro_start && address < relro_end;
    const auto page_bytes = static_cast<ElfW(Addr)>(sysconf(_SC_PAGESIZE));
    void* page = reinterpret_cast<void*>(address & ~(page_bytes - 1));
    if (read_only && mprotect(page, page_bytes, PROT_READ | PROT_WRITE) != 0) return;
    __atomic_store_n(slot, wrapper, __ATOMIC_RELEASE);
    if (read_only) mprotect(page, page_bytes, PROT_READ);
}

int patch_engine_library(dl_phdr_info* info, std::size_t, void* data) {
    auto& run = *static_cast<PatchRun*>(data);
    const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (name.find("libmozjs") == std::string_view::npos) return 0;
    const ElfW(Addr) base = info->dlpi_addr;
    const ElfW(Dyn)* dynamic = nullptr;
    ElfW(Addr) relro_start = 0;
    ElfW(Addr) relro_end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + header.p_vaddr);
        if (header.p_type == PT_GNU_RELRO) {
            relro_start = base + header.p_vaddr;
            relro_end = relro_start + header.p_memsz;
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
            const auto* found = std::ranges::find(replacements, symbol, &Replacement::name);
            if (found == std::end(replacements)) continue;
            patch_slot(reinterpret_cast<void**>(base + table[i].r_offset), found->wrapper, relro_start, relro_end);
            ++run.patched;
            if (symbol == "free") run.freed_too = true;
        }
    };
    patch_table(plt_relocations, plt_bytes);
    patch_table(relocations, relocation_bytes);
    return 1;
}

}  // namespace

bool charge_engine_allocations() {
#if defined(__x86_64__)
    static const bool installed = [] {
        PatchRun run;
        dl_iterate_phdr(&patch_engine_library, &run);
        return run.patched > 0 && run.freed_too;
    }();
    return installed;
#else
    return false;
#endif
}

ChargeEngineAllocations::ChargeEngineAllocations(std::shared_ptr<EngineAllocationBudget> budget, JSContext* cx)
    : budget_(std::move(budget)), cx_(cx), previous_(charge_here) {
    charge_here = this;
    // What an earlier run left past the limit is looked at in this one's
    // first check, even if it allocates nothing more.
    if (budget_->over_limit()) {
        interrupt_asked_ = true;
        JS_RequestInterruptCallbackCanWait(cx_);
    }
}

ChargeEngineAllocations::~ChargeEngineAllocations() { charge_here = previous_; }

bool ChargeEngineAllocations::refuses(std::size_t bytes) const {
    return bytes > std::max<std::uint64_t>(budget_->limit(), kRefusedBlockBytes);
}

void ChargeEngineAllocations::charge(const void* p, std::size_t bytes) {
    remember(p, budget_, bytes);
    if (!interrupt_asked_ && budget_->over_limit()) {
        interrupt_asked_ = true;
        // Takes no lock the allocating code might hold.
        JS_RequestInterruptCallbackCanWait(cx_);
    }
}

bool ChargeEngineAllocations::fits_after_collecting() {
    if (!budget_->over_limit()) return true;
    // Blocks of dead objects count until the collector finalizes them; a
    // full collection sweeps on this thread before it returns.
    JS_GC(cx_);
    if (budget_->over_limit()) return false;
    interrupt_asked_ = false;
    return true;
}

bool charged_allocations_fit() {
    ChargeEngineAllocations* charge = charge_here;
    return charge == nullptr || charge->fits_after_collecting();
}

}  // namespace kelm::sandbox
