/*
 * Turns a dedupe node's written settings into the parsed key, lifetime and scope the running node
 * uses, stopping at the first that fails.
 */
#include "nodes/dedupe/dedupe_node_check.hpp"

#include <utility>

#include "flow/model/setting_checks.hpp"
#include "nodes/dedupe/dedupe_ttl.hpp"

namespace kelm::pipeline::nodes::dedupe {

Result<PreparedDedupeSettings> check_dedupe_node(const DedupeNodeSpec& spec) {
    PreparedDedupeSettings out;
    auto key = model::parse_placeholder_template("key", spec.key, ": every record would share one key");
    if (!key) return fail(std::move(key.error()));
    out.key = std::move(*key);
    // Without a `ttl` the default already in `out` stands; a given 36h becomes 129600 seconds.
    if (spec.ttl) {
        auto secs = parse_dedupe_ttl(*spec.ttl);
        if (!secs) return fail(std::move(secs.error()));
        out.ttl = std::chrono::seconds(*secs);
    }
    auto scope = dedupe_scope(spec);
    if (!scope) return fail(std::move(scope.error()));
    out.scope = std::move(*scope);
    return out;
}

}  // namespace kelm::pipeline::nodes::dedupe
