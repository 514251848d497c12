/*
 * Chooses the course of one import: a deploy into the data directory, or an in-memory check
 * followed by either the dry run's summary or an online deploy. The offline deploy branches off
 * before that check because import_offline() makes the same layout check itself, on the engine it
 * then deploys with.
 */
#include "startup/import_command.hpp"

#include "startup/import_check.hpp"
#include "startup/import_offline.hpp"
#include "startup/import_online.hpp"

namespace kelm::startup {

Result<void> import_command(const CliOptions& options, const std::optional<std::string>& token, std::ostream& out,
                            std::ostream& err, const EnvLookup& env) {
    const bool dry_run = options.flags.contains("dry-run");
    const auto url = options.values.find("url");
    const bool online = url != options.values.end();
    // The last argument turns on the refusal of protected environments, which applies only when
    // this call will write to the data directory.
    auto inputs = read_import_inputs(options, env, !dry_run && !online);
    if (!inputs) return fail(std::move(inputs.error()));

    if (!dry_run && !online) {
        const auto actor = options.values.find("actor");
        return import_offline(*inputs, actor != options.values.end() ? std::optional(actor->second) : std::nullopt,
                              out, err, env);
    }
    if (auto checked = check_in_memory(*inputs, err); !checked) return checked;
    const std::string summary = layout_summary(inputs->layout);
    // Tested before the online deploy, so `--dry-run` together with `--url` is checked by the
    // online rules but sends nothing.
    if (dry_run) {
        out << "dry run: the layout is valid (" << summary << "); nothing was deployed\n";
        return {};
    }
    // A missing token is passed on as an empty one, which import_online() refuses before it sends
    // any request.
    return import_online(url->second, token.value_or(""), inputs->layout.defs, inputs->layout.document,
                         inputs->message, summary, out, err);
}

}  // namespace kelm::startup
