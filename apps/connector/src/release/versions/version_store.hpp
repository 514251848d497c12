// The store of recorded flow versions: `versions.db` in the data directory,
// table `flow_versions`, one immutable row per deploy with its flow document,
// its definitions and their content hash. Every call is blocking SQLite
// work, serialised on the store's one connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "flow/model/flow_doc.hpp"
#include "release/versions/defs.hpp"
#include "release/versions/version_meta.hpp"

namespace kelm::release::versions {

// A whole recorded version.
struct StoredVersion {
    VersionMeta meta;
    pipeline::model::FlowDoc flow;
    Defs defs;
};

class VersionStore {
public:
    // Opens (creating) the file with the table, its immutability trigger and
    // the columns later releases added. Errors: "open <path>" caused by the
    // database's message, or the database's message of the schema.
    static Result<std::shared_ptr<VersionStore>> open(const std::filesystem::path& path);
    // The same schema in memory, for the offline commands.
    static Result<std::shared_ptr<VersionStore>> open_memory();

    explicit VersionStore(std::shared_ptr<db::Connection> connection) : connection_(std::move(connection)) {}

    // The connection and its lock, shared with the promotions inbox so that
    // an approval's version and its inbox row live in one database.
    const std::shared_ptr<db::Connection>& connection() const { return connection_; }

    // The highest recorded number, none while the table is empty.
    Result<std::optional<std::uint64_t>> highest_version();
    // The number the next deploy records: one above both the live version
    // and every recorded one, so that a live number that fell behind the
    // history (a restored flow.json) never meets a recorded row.
    Result<std::uint64_t> next_number(std::uint64_t live);

    // Adds one row. A number that already has a row is refused: recorded
    // versions are never replaced. Errors: "could not record the version: "
    // and the database's message.
    Result<void> record(const VersionMeta& meta, const pipeline::model::FlowDoc& flow, const Defs& defs);
    // None when no row has the number; "version N: corrupt flow" or "version
    // N: corrupt definitions" (caused by the reader's message) when a stored
    // document does not read back.
    Result<std::optional<StoredVersion>> get(std::uint64_t number);
    // The metadata alone; never reads the documents.
    Result<std::optional<VersionMeta>> meta(std::uint64_t number);
    // At most `limit` versions numbered below `before`, newest first.
    Result<std::vector<VersionMeta>> list(std::int64_t before = std::numeric_limits<std::int64_t>::max(),
                                          std::uint64_t limit = std::numeric_limits<std::int64_t>::max());
    // Deletes every row but the `keep` highest numbers and `live`; the number
    // of rows deleted.
    Result<std::uint64_t> prune(std::uint64_t keep, std::uint64_t live);
    // Deletes the row of `number` (the deploy's undo when flow.json could not
    // be written); no row is not an error.
    Result<void> remove(std::uint64_t number);

private:
    std::shared_ptr<db::Connection> connection_;
};

}  // namespace kelm::release::versions
