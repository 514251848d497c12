// The package tools through the dispatcher, over the packages API's own
// operations and a catalogue stand-in on a loopback socket: each answers
// what the route answers, the install and uninstall note their audit
// details, and an unreachable catalogue fails the listing whole.
#include "api/mcp/package_tools.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/mcp/tool_result_test_support.hpp"
#include "api/request_context.hpp"
#include "api/routes/packages.hpp"
#include "core/blocking_pool.hpp"
#include "core/hash.hpp"
#include "events/event_catalogue.hpp"
#include "packages/package_file.hpp"
#include "packages/package_index.hpp"
#include "packages/packages_settings.hpp"
#include "secrets/secrets_test_support.hpp"
#include "test_support/held_http_server.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::api::mcp::package_tools_test {
namespace {

using nlohmann::json;

// The package most tests install. The stub catalogue also lists com.acme.listed-only, which no
// test installs, so it serves as one that is known to the catalogue but absent here.
constexpr const char* kName = "com.acme.tools";

// An unsigned package file with one sub-flow.
std::string package_text(const std::string& name, const std::string& version) {
    // The sub-flow's id matters to the tests: together with the package name it forms the palette
    // reference pkg:com.acme.tools/pass.
    packages::Envelope envelope;
    envelope.format = std::string(packages::kPackageFormat);
    envelope.payload = {{"manifest",
                         {{"name", name},
                          {"version", version},
                          {"title", "Tools"},
                          {"description", "Tools for tests."},
                          {"author", "Acme"},
                          {"license", "MIT"},
                          {"requires", "2.0.0"}}},
                        {"contents",
                         {{"subflows",
                           {{{"id", "pass"},
                             {"title", "Pass"},
                             {"nodes", {{{"id", "in"}, {"type", "subflow_in"}}, {{"id", "out"}, {"type", "subflow_out"}}}},
                             {"edges", {{{"from", "in"}, {"to", "out"}}}}}}}}}};
    return packages::envelope_file_text(envelope);
}

// Each test gets a new fixture object, hence its own directory, index, catalogue server and state.
// tool() runs one call through the dispatcher, and audit_detail() then reads what that call noted.
class PackageTools : public ::testing::Test {
protected:
    void SetUp() override {
        events::install_event_catalogue(data_.path() / "events");
        // Swaps in an index over this test's own directory, so packages installed by an earlier
        // test are not seen.
        packages::package_index_slot().replace(std::make_shared<packages::PackageIndex>(data_.path()));
        const std::string file = package_text(kName, "1.0.0");
        const std::string listed_only = package_text("com.acme.listed-only", "1.0.0");
        // The handler captures both file texts by value because it goes on answering requests
        // after SetUp has returned. The listed sha256 is computed from the very text that is
        // served, so the two agree.
        catalogue_ = std::make_unique<net::testing::LoopbackHttpServer>([file, listed_only](
                                                                            const net::testing::SeenRequest& r) {
            if (r.target == "/catalogue")
                return net::testing::CannedReply{
                    200, json{{"packages",
                               {{{"name", kName}, {"version", "1.0.0"}, {"sha256", core::sha256_hex(file)},
                                 {"download", "/files/tools.json"}},
                                {{"name", "com.acme.listed-only"}, {"version", "1.0.0"},
                                 {"sha256", core::sha256_hex(listed_only)}, {"download", "/files/listed.json"}}}}}
                             .dump()};
            if (r.target == "/files/tools.json") return net::testing::CannedReply{200, file};
            if (r.target == "/files/listed.json") return net::testing::CannedReply{200, listed_only};
            return net::testing::CannedReply{404, ""};
        });
        // Comes after the server is built, since the address to configure is known only then.
        use_catalogue(catalogue_->url() + "/catalogue");
    }
    // Waits for jobs still on the pool before the fixture's members, which those jobs may use, are
    // destroyed.
    void TearDown() override { blocking_.join(); }

    // Replaces the settings as a whole, so a test can call it again after SetUp to point the tools
    // at another server.
    static void use_catalogue(const std::string& url) {
        release::PackagesConfig settings;
        // The files from package_text carry no signature, so installing them depends on this
        // setting.
        settings.allow_unsigned = true;
        settings.catalogue_url = url;
        packages::set_packages_settings(settings);
    }

    // An admin's call whose blocking work runs on `blocking`.
    ToolContext admin_call(boost::asio::any_io_executor blocking) {
        ToolContext context;
        context.principal.kind = iam::Identity::Kind::User;
        context.principal.name = "vera";
        context.principal.role = iam::Role::Admin;
        // The context shares state_ with the fixture, which is how a peer_calls pool set by a test
        // reaches the tool.
        context.shared = std::make_shared<const ToolShared>(ToolShared{state_, std::move(blocking)});
        context.audit_note = std::make_shared<AuditCtx>();
        return context;
    }
    ToolOutcome tool(std::string_view name, const json& arguments = json::object()) {
        ToolContext context = admin_call(blocking_.get_executor());
        // Kept before the call because context ends with this function, while the note the tool
        // writes to must still be readable afterwards.
        last_audit_ = context.audit_note;
        return api::testing::run_tool_call(name, arguments, context);
    }
    // Covers the latest tool() call only: the next one replaces last_audit_, so read the detail
    // before making another call.
    json audit_detail() const { return last_audit_->take().first; }

    secrets::testing::TempDir data_;
    std::unique_ptr<net::testing::LoopbackHttpServer> catalogue_;
    ApiState state_ = std::make_shared<ApiStateData>();
    boost::asio::thread_pool blocking_{2};
    AuditCtxRef last_audit_;
};

// The steps build on one another: the listings need the install to have succeeded, and the last
// listing needs the uninstall. The ASSERTs stop the test at the first broken step.
TEST_F(PackageTools, InstallListAndUninstallFromTheCatalogue) {
    const ToolOutcome installed = tool("install_package", {{"name", kName}});
    ASSERT_FALSE(installed.is_error) << installed.value;
    EXPECT_EQ(installed.value["package"]["version"], "1.0.0");
    EXPECT_EQ(installed.value["package"]["installed_by"], "vera");
    EXPECT_EQ(installed.value["previous"], nullptr);
    const json detail = audit_detail();
    EXPECT_EQ(detail["package"], kName);
    EXPECT_EQ(detail["source"], "catalogue");
    // The key is present but null, since the package is unsigned; upgraded_from, by contrast, must
    // be missing altogether on a first install.
    EXPECT_EQ(detail["key_id"], nullptr);
    EXPECT_FALSE(detail.contains("upgraded_from"));

    const ToolOutcome listed = tool("list_packages");
    ASSERT_FALSE(listed.is_error) << listed.value;
    // Compares with a direct call to the same operation rather than a fixed body, so the tool may
    // neither add nor drop a field.
    EXPECT_EQ(listed.value, routes::PackagesApi::list_installed().body) << "the tool answers as the route";
    EXPECT_FALSE(listed.value.contains("catalogue"));
    // One sub-flow in the package gives one palette entry; the ASSERT also guards the index 0 read
    // that follows.
    ASSERT_EQ(listed.value["palette"].size(), 1u);
    EXPECT_EQ(listed.value["palette"][0]["ref"], "pkg:com.acme.tools/pass");

    const ToolOutcome with_catalogue = tool("list_packages", {{"catalogue", true}});
    ASSERT_FALSE(with_catalogue.is_error) << with_catalogue.value;
    EXPECT_EQ(with_catalogue.value["catalogue"], routes::PackagesApi::list_catalogue().body);
    EXPECT_EQ(with_catalogue.value["catalogue"]["packages"][0]["installed_version"], "1.0.0");
    // Entry 0 is kName, the first in the stub's list. It offers 1.0.0 and 1.0.0 is installed, so
    // there is no update.
    EXPECT_EQ(with_catalogue.value["catalogue"]["packages"][0]["update_available"], false);

    const ToolOutcome removed = tool("uninstall_package", {{"name", kName}});
    ASSERT_FALSE(removed.is_error) << removed.value;
    // Compares the whole body, so an extra field fails the test as well as a wrong one.
    EXPECT_EQ(removed.value, json({{"ok", true}, {"name", kName}, {"version", "1.0.0"}, {"kept_apps", json::array()}}));
    EXPECT_EQ(audit_detail(), json({{"package", kName}, {"version", "1.0.0"}}));
    EXPECT_EQ(tool("list_packages").value["packages"], json::array());
}

// Refusals pass on the error reply's status and object.
TEST_F(PackageTools, RefusalsCarryTheRoutesStatusAndCode) {
    struct Case {
        std::string label;
        std::string tool;
        json arguments;
        int status;
        std::string code;
        std::string error;
    };
    // The first package is in the catalogue, so its 404 can only come from it not being installed.
    // A name missing from the catalogue gives 502 with the same code as an unreachable catalogue,
    // and only the message tells the two apart.
    const std::vector<Case> cases = {
        {"upgrade of a listed package that is not installed", "install_package",
         {{"name", "com.acme.listed-only"}, {"upgrade", true}}, 404, "not_installed",
         "package 'com.acme.listed-only' is not installed"},
        {"a name the catalogue lacks", "install_package", {{"name", "com.acme.absent"}}, 502,
         "catalogue_unavailable", "the catalogue has no package 'com.acme.absent'"},
        {"uninstall of what is not there", "uninstall_package", {{"name", kName}}, 404, "not_installed",
         "package 'com.acme.tools' is not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolOutcome out = tool(c.tool, c.arguments);
        ASSERT_TRUE(out.is_error) << out.value;
        EXPECT_EQ(out.value["http_status"], c.status);
        EXPECT_EQ(out.value["code"], c.code);
        EXPECT_EQ(out.value["error"], c.error);
        // A refused call still leaves an audit note, carrying the same message the caller sees.
        EXPECT_EQ(audit_detail()["error"], c.error);
    }
}

TEST_F(PackageTools, AnUnreachableCatalogueFailsTheWholeListing) {
    // The address is taken while the server still exists; the reset then closes it, so the
    // configured URL has nothing listening behind it.
    const std::string gone = catalogue_->url() + "/catalogue";
    catalogue_.reset();
    use_catalogue(gone);
    const ToolOutcome out = tool("list_packages", {{"catalogue", true}});
    ASSERT_TRUE(out.is_error) << out.value;
    EXPECT_EQ(out.value["http_status"], 502);
    EXPECT_EQ(out.value["code"], "catalogue_unavailable");
    // Only the start of the message is checked, because the text after the colon is the connection
    // error's own wording.
    EXPECT_TRUE(out.value["error"].get<std::string>().starts_with("cannot reach " + gone + ": ")) << out.value;
    // The installed listing was built before the fetch failed, so this shows that it was dropped
    // and not sent along with the error.
    EXPECT_FALSE(out.value.contains("packages"));
}

// The tools that may fetch from the catalogue wait for it on the pool for
// calls to peers: while the catalogue holds its answer, a job of the pool
// that credential checks and SQLite work share still runs.
TEST_F(PackageTools, AFetchFromTheCatalogueLeavesTheBlockingPoolFree) {
    using namespace std::chrono_literals;
    test_support::HeldHttpServer held;
    use_catalogue(held.url() + "/catalogue");
    // A single thread makes the check sharp: if the tool held it during the fetch, the marker
    // posted below could not run at all.
    boost::asio::thread_pool one_thread(1);
    const auto peers = std::make_shared<core::BlockingPool>(2);
    // Set before any context is made, so that all three calls find the separate pool.
    state_->peer_calls = peers;
    const struct {
        const char* tool;
        json arguments;
    } cases[] = {
        {"list_packages", {{"catalogue", true}}},
        {"install_package", {{"name", kName}}},
        {"install_package", {{"name", kName}, {"upgrade", true}}},
    };
    int reached = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        ToolContext context = admin_call(one_thread.get_executor());
        std::atomic<bool> answered{false};
        // The call does not return until the tool answers, so it runs on a thread of its own while
        // the test watches the pool.
        auto outcome = std::async(std::launch::async, [&] {
            ToolOutcome out = api::testing::run_tool_call(c.tool, c.arguments, context);
            answered = true;
            return out;
        });
        // The marker means something only once the fetch is really waiting. The server is shared
        // by the three cases, so the awaited count goes 1, 2, 3.
        ASSERT_TRUE(held.wait_held(++reached));
        std::promise<bool> marker;
        auto marked = marker.get_future();
        // Yields true only if the marker ran while the tool was still waiting; running later, on a
        // thread that had been freed, yields false.
        boost::asio::post(one_thread, [&marker, &answered] { marker.set_value(!answered); });
        // Well within the fetch's own 20 s limit, past which a held pool
        // would be free again anyway.
        const bool ran = marked.wait_for(10s) == std::future_status::ready;
        // Released before any further wait, since a marker stuck behind the fetch could not run
        // until the fetch ended.
        held.let_go();
        if (!ran) marked.wait();  // it reaches this iteration's locals
        EXPECT_TRUE(ran) << "the blocking pool stayed held by the fetch";
        if (ran) EXPECT_TRUE(marked.get()) << "the marker ran only once the tool had answered";
        // get() also waits for the call's thread to finish, so the context and flag it refers to
        // outlive it.
        EXPECT_TRUE(outcome.get().is_error) << "the catalogue was down";
    }
    one_thread.join();
}

// An install cannot be stopped once it began: a client that leaves while it
// waits on the catalogue does not end the wait, so the call answers (and is
// audited) as the install ended, not as a failure while the package went in.
TEST_F(PackageTools, AnInstallWhoseClientLeavesAnswersAsItEnded) {
    test_support::HeldHttpServer held;
    use_catalogue(held.url() + "/catalogue");
    boost::asio::thread_pool one_thread(1);
    const auto peers = std::make_shared<core::BlockingPool>(2);
    state_->peer_calls = peers;
    int reached = 0;
    for (const json& arguments : {json{{"name", kName}}, json{{"name", kName}, {"upgrade", true}}}) {
        SCOPED_TRACE(arguments.dump());
        ToolContext context = admin_call(one_thread.get_executor());
        boost::asio::io_context io;
        boost::asio::cancellation_signal leave;
        std::exception_ptr failed;
        std::optional<ToolOutcome> out;
        // The completion handler is bound to the signal's slot, so emitting the signal asks the
        // running tool call to cancel, as a departing client would.
        boost::asio::co_spawn(
            io, dispatch_tool_call("install_package", entries_of(arguments), context),
            boost::asio::bind_cancellation_slot(leave.slot(), [&](std::exception_ptr e, ToolOutcome o) {
                failed = e;
                out = std::move(o);
            }));
        // The loop needs its own thread because the test thread blocks below, first on the server
        // and then on the cancellation.
        std::thread loop([&] { io.run(); });
        ASSERT_TRUE(held.wait_held(++reached)) << "the fetch never reached the catalogue";
        std::promise<void> left;
        // Emitted from the loop's thread, where the coroutine runs, because a cancellation signal
        // must not be used from two threads at once.
        boost::asio::post(io, [&] {
            leave.emit(boost::asio::cancellation_type::terminal);
            left.set_value();
        });
        // The cancellation must land while the catalogue still holds its reply. If the reply were
        // let go first, the call could end normally and the test would prove nothing.
        left.get_future().wait();
        held.let_go();
        // run() returns once the call has completed, so after the join failed and out are set and
        // can be read without a lock.
        loop.join();
        // Had the cancellation ended the wait, the coroutine would have finished with an exception
        // and no usable outcome. An error outcome is fine here, as it reports how the install
        // itself ended.
        EXPECT_FALSE(failed) << "the wait ended with the client";
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(out->is_error) << "the catalogue answered 503";
    }
    one_thread.join();
}

}  // namespace
}  // namespace kelm::api::mcp::package_tools_test
