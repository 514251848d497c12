// The inbox of received promotions: table `promotions` in versions.db, on
// the connection (and behind the lock) the version store opened, so a
// promotion and the version its approval records share one database. A row
// is filed pending and decided once; decided rows age out on receipt.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "release/promotion/bundle.hpp"

namespace kelm::release::promotion {

// The columns a row read selects, in `PromotionRow` order; the bundle text
// is left out and read only by `PromotionStore::bundle`.
inline constexpr std::string_view PROMOTION_COLUMNS =
    "id, received_at_ms, status, source_name, source_env, source_version, hash, sent_by, message, nodes, edges, "
    "decided_by, decided_at_ms, decision_reason, deployed_version";

struct PromotionRow {
    std::int64_t id = 0;
    std::int64_t received_at_ms = 0;
    std::string status;
    std::string source_name;
    std::string source_env;
    std::uint64_t source_version = 0;
    std::string hash;
    std::string sent_by;
    std::optional<std::string> message;
    std::uint64_t nodes = 0;
    std::uint64_t edges = 0;
    std::optional<std::string> decided_by;
    std::optional<std::int64_t> decided_at_ms;
    std::optional<std::string> decision_reason;
    std::optional<std::uint64_t> deployed_version;

    // A stored value of the wrong type fails with the column type error;
    // negative counts and versions read as 0.
    static Result<PromotionRow> from_row(const db::Statement& row);
};

// What receipt files.
struct NewPromotion {
    std::int64_t received_at_ms = 0;
    std::string source_name;
    std::string source_env;
    std::uint64_t source_version = 0;
    std::string hash;
    std::string sent_by;
    std::optional<std::string> message;
    std::uint64_t nodes = 0;
    std::uint64_t edges = 0;
    std::string bundle;
};

// Why a stored bundle was not given: the database failed, or the text no
// longer reads ("stored bundle unreadable: " and the reader's message).
struct BundleReadError {
    bool unreadable = false;
    std::string message;
};

// Decided rows older than this are deleted unless among the newest kKeepRows.
inline constexpr std::int64_t kRetentionMs = 31'536'000'000;
inline constexpr std::int64_t kKeepRows = 1000;

class PromotionStore {
public:
    // Applies the table and its index (idempotent) on the shared connection.
    static Result<PromotionStore> open(std::shared_ptr<db::Connection> connection);

    Result<std::optional<PromotionRow>> get(std::int64_t id);
    std::expected<std::optional<Bundle>, BundleReadError> bundle(std::int64_t id);
    // Changes the row only while it is pending: false when it was not.
    Result<bool> decide(std::int64_t id, std::string_view status, std::string_view decided_by,
                        const std::optional<std::string>& decision_reason,
                        std::optional<std::int64_t> deployed_version);
    // Newest first; `status` none lists every row. No partial list.
    Result<std::vector<PromotionRow>> list(const std::optional<std::string>& status, std::int64_t limit);
    // The number of a recorded version that an approval of `id` deployed.
    Result<std::optional<std::uint64_t>> deployed_version_of(std::int64_t id);

    // Receipt in one transaction: the id of an identical pending row
    // (`duplicate` set), else the new row's id after retention ran.
    struct Filed {
        std::int64_t id = 0;
        bool duplicate = false;
    };
    Result<Filed> file_pending(const NewPromotion& promotion);

    // The steps of `file_pending`, on a held connection.
    static Result<std::optional<std::int64_t>> find_pending(const db::Lock& db, std::string_view source_name,
                                                            std::string_view hash);
    static Result<std::int64_t> insert_pending(const db::Lock& db, const NewPromotion& promotion);
    static Result<void> prune(const db::Lock& db, std::int64_t now_ms);
    // Every row of a PROMOTION_COLUMNS query in order, or the first failure.
    static Result<std::vector<PromotionRow>> collect_rows(db::Statement& statement);

private:
    explicit PromotionStore(std::shared_ptr<db::Connection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<db::Connection> connection_;
};

// "promotion inbox: " and the error's text.
std::string promotion_inbox_error(const Error& error);

// At most 80 characters, control characters dropped (and not counted).
std::string clean_label(std::string_view text);

// RFC 3339 in UTC with whole seconds; "" outside the calendar's range.
std::string promotion_time_text(std::int64_t unix_ms);

}  // namespace kelm::release::promotion
