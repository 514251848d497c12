// The usage texts, stored as written; their layout is part of the tool.
#include "startup/usage_texts.hpp"

namespace kelm::startup {

const std::string_view kServiceUsage = R"(kelm-loom — industrial edge connector

USAGE:
    kelm-loom [OPTIONS] [CONFIG]

ARGS:
    CONFIG    Path to the YAML config (default: ./config.yaml). Must exist.

OPTIONS:
        --check-config   Load and validate CONFIG, then exit (0 = valid, 1 = invalid)
    -h, --help           Print this help
    -V, --version        Print the version

SUBCOMMANDS:
    secret <keygen|set|list|rm>   Manage the local encrypted secrets (`kelm-loom secret --help`)
    export --dir <repo>           Write the flow, event catalogue and lookup schemas as a git-friendly layout
    import --dir <repo>           Validate a layout and deploy it (`--dry-run` validates only)
    test --dir <repo>             Run the repo's tests/*.json cases offline (exit code for CI, `--junit`)
    promotion keygen              Create the signing key for promotions to other environments
    package <pack|sign|verify|info|keygen>   Build, sign and check installable packages offline (`kelm-loom package --help`)
    focas-sim [--port 8193]       Run a built-in Fanuc CNC simulator for demos (`kelm-loom focas-sim --help`)
    focas-probe --host <H>        Read a real Fanuc CNC natively, save report + frame capture, diff against the FOCAS2 library (`kelm-loom focas-probe --help`)

ENVIRONMENT:
    KELM_MASTER_KEY  Master key: encrypts stored payloads (dead letters, event log, push queue, job log)
                     and the local secrets file (also: KELM_MASTER_KEY_FILE or a systemd credential)
    KELM_DATA_DIR    State directory (overrides connector.data_dir; default: the config's directory)
    KELM_BIND_ADDR   HTTP bind address (overrides connector.bind_addr; default 127.0.0.1)
    KELM_API_TOKEN   API bearer token (overrides connector.api_token)
    KELM_LOG         Log filter (overrides logging.level)

)";

const std::string_view kExportUsage = R"(kelm-loom export --dir <repo> [--config c.yaml] [--data-dir d] [--version N]

Write the flow, the user-defined event types, the lookup-table schemas and the variable
names of this instance as a git-friendly layout (flows/, catalogue/, lookups/,
document.json, vars.example.json) into <repo>. Offline: reads the data dir, never needs
the connector. Files that no longer correspond to anything are removed from those paths;
tests/, .git/ and any other file are never touched.

  --dir <repo>       target directory (created when missing)
  --config <file>    config (data dir, `vars:` names)
  --data-dir <dir>   data dir; default: config's, then $KELM_DATA_DIR, then the working directory
  --version N        export that recorded version from versions.db instead of flow.json
)";

const std::string_view kImportUsage = R"(kelm-loom import --dir <repo> [--config c.yaml] [--data-dir d] [--dry-run]
                 [--message m] [--actor a] [--url URL --token T]

Validate the layout in <repo> (compile every source, undefined variables, event types,
lookup schemas) and deploy it. Errors and warnings are printed per node; any error = exit 1.
Variables come from the config's `vars:`, <data-dir>/vars.json and <repo>/vars.json
(never vars.example.json).

  --dry-run          validate only
  --url URL          deploy over HTTP: PUT /api/events/{name}, PUT /api/lookups/{name},
                     PUT /api/flow (token: --token or $KELM_LOOM_TOKEN). The actor is the
                     token's identity; a protected environment refuses (403). Undefined
                     variables are only warned about here: the target checks them.
  (no --url)         OFFLINE: deploy straight into the data dir (flow.json, versions.db as
                     kind `import`, git auto-commit), exactly like a live deploy. Refused when
                     the config's environment is `protected`. The connector does not watch
                     flow.json: stop it before importing, or restart it afterwards.
  --message m        version message (default: "Import from <repo>")
  --actor a          version actor, offline only (default: cli:$USER)
  --data-dir <dir>   data dir; default: config's, then $KELM_DATA_DIR, then the working directory
)";

const std::string_view kTestUsage =
    R"(kelm-loom test --dir <repo> [--config c.yaml] [--vars vars.json] [--junit report.xml] [--filter substr]

Run the test cases of <repo>/tests/*.json against the flow of the layout, offline: an
in-memory engine, no network, no real sink. A case names a source node (id or match key),
the input record, optional lookup rows and what to expect (node statuses, the record each
sink receives as a JSON subset, sink effects, failed). The case format: docs/flow-tests.md.

  --config <file>    config whose `vars:` define ${var:NAME}
  --vars <file>      variables file ({"vars": {...}} or a bare map); <repo>/tests/vars.json
                     is read too (later wins: config < --vars < tests/vars.json)
  --junit <file>     also write a JUnit XML report
  --filter <substr>  only cases whose `<file>::<name>` contains it

Exit code: 0 all passed, 1 a case failed or the flow does not compile, 2 usage or I/O error.
)";

const std::string_view kFocasSimUsage =
    R"(kelm-loom focas-sim — a built-in Fanuc CNC for demos (FOCAS/Ethernet, no Fanuc library)

USAGE:
    kelm-loom focas-sim [--port 8193] [--bind 127.0.0.1] [--profile 31i|0i] [--idle]

OPTIONS:
        --port <N>        TCP port to listen on (default 8193)
        --bind <ADDR>     Address to bind (default 127.0.0.1; 0.0.0.0 opens it to the network)
        --profile <P>     Controller identity: 31i (31i-B, default) or 0i (0i-F)
        --idle            Do not start the demo program (default: it runs in a loop)
    -h, --help            Print this help

Point `adapters.focas.devices[].host` / `port` at it and use `mode: native`.
Stop with Ctrl-C.
)";

}  // namespace kelm::startup
