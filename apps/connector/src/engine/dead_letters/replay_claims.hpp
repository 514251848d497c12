// The letters being replayed right now. A replay holds its letter's claim
// from before it reads the letter until the replayed record has settled and
// its outcome is written, so that two operators (or a bulk and a single
// replay) never put the same record into the flow twice.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

namespace kelm::pipeline::dead_letters {

class ReplayClaims : public std::enable_shared_from_this<ReplayClaims> {
public:
    // A held claim; letting go of it releases the letter.
    class Claim {
    public:
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim();

        std::int64_t id() const { return id_; }

    private:
        friend class ReplayClaims;
        Claim(std::shared_ptr<ReplayClaims> owner, std::int64_t id) : owner_(std::move(owner)), id_(id) {}
        void release();

        std::shared_ptr<ReplayClaims> owner_;
        std::int64_t id_ = 0;
    };

    static std::shared_ptr<ReplayClaims> create();

    // The letter's claim, or none while another replay holds it.
    std::optional<Claim> try_claim(std::int64_t id);
    bool held(std::int64_t id) const;

private:
    ReplayClaims() = default;
    void release(std::int64_t id);

    mutable std::mutex mu_;
    std::unordered_set<std::int64_t> held_;
};

}  // namespace kelm::pipeline::dead_letters
