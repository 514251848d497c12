// kelm-loom: the connector service's entry point.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "http/heap_release.hpp"
#include "nodes/email/email_message.hpp"
#include "sandbox/js_sandbox.hpp"
#include "sql/postgres/pg_environment.hpp"
#include "startup/service.hpp"

int main(int argc, char** argv) {
    kelm::http::limit_heap_arenas();
    kelm::postgres::drop_libpq_environment();
    kelm::pipeline::nodes::email::start_mime();
    // Until logging is set up from the configuration, nothing may log to
    // standard output: `--check-config` prints exactly one line there.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        const int status = kelm::startup::kelm_main(args);
        kelm::sandbox::end_process_if_scripts_run(status);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 101;
    }
}
