// A process-wide slot for a shared store: filled once (or replaced, for a
// store whose file may be opened after a stand-in was handed out), read by
// many. Start-up fills it with the store of its file; a reader that finds it
// still empty fills it with a stand-in (typically an in-memory database)
// that then stays for the life of the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/error.hpp"

namespace kelm::core {

template <class T>
class StoreSlot {
public:
    using Fallback = std::function<Result<std::shared_ptr<T>>()>;

    explicit StoreSlot(Fallback fallback) : fallback_(std::move(fallback)) {}
    StoreSlot(const StoreSlot&) = delete;
    StoreSlot& operator=(const StoreSlot&) = delete;

    // False, dropping `store`, when the slot already holds one.
    bool set(std::shared_ptr<T> store) {
        std::lock_guard lock(mu_);
        if (store_) return false;
        store_ = std::move(store);
        return true;
    }

    // Installs `store` over whatever the slot holds: readers that took the
    // earlier one keep it, later readers get this one.
    void replace(std::shared_ptr<T> store) {
        std::lock_guard lock(mu_);
        store_ = std::move(store);
    }

    bool filled() const {
        std::lock_guard lock(mu_);
        return store_ != nullptr;
    }

    // The slot's store; an empty slot is first filled by the fallback. A
    // failing fallback leaves the slot empty and returns its error.
    Result<std::shared_ptr<T>> get() {
        std::lock_guard lock(mu_);
        if (!store_) {
            auto made = fallback_();
            if (!made) return std::unexpected(std::move(made.error()));
            store_ = std::move(*made);
        }
        return store_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> store_;
    Fallback fallback_;
};

}  // namespace kelm::core
