// The promotion command as a process of the built binary, the key it makes
// showing on GET /api/promotion of the running service without a restart,
// and one running service promoting to another over HTTP.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "release/git/run_git.hpp"
#include "startup/startup_test_support.hpp"

namespace kelm::startup {
namespace {

using namespace test_support;

// One finished run of the command. `status` is the exit code, or -1 if the process did not exit by
// itself, for example when a signal ended it.
struct PromotionRun {
    int status = -1;
    std::string out;
    std::string err;
};

class PromotionProcess : public ServiceProcessTest {
protected:
    // Runs `kelm-loom promotion ...` to its end, beside the service.
    PromotionRun promotion(std::vector<std::string> args) {
        // The subcommand goes in front of the arguments, so `promotion({})` runs a bare `kelm-loom
        // promotion`.
        args.insert(args.begin(), "promotion");
        const std::string binary = kelm::checkout::loom_binary().string();
        const pid_t child = ::fork();
        EXPECT_GE(child, 0);
        // The child sends its output to files, so the parent can simply wait without draining a
        // pipe. It drops KELM_DATA_DIR, so a value from the test's environment cannot redirect the
        // command. With a umask of 0 the mode of a new key file is the command's own doing, which
        // the 0600 check below relies on.
        if (child == 0) {
            // Truncated on each run, so what an earlier run printed does not show up in a later
            // result.
            int out = ::open((dir / "cmd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open((dir / "cmd.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::unsetenv("KELM_DATA_DIR");
            ::umask(0);
            // The pointers refer to `binary` and `args`, which both live until the exec. The casts
            // only satisfy execv's signature.
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            // execv needs the closing null. It returns only on failure, and `_exit(127)` then ends
            // the child without running the test process's exit handlers, so a status of 127
            // points to a binary that could not be run.
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "cmd.out"), read_file(dir / "cmd.err")};
    }
    // The settings as the running service reports them at this moment. The body starts 4
    // characters after the start of the blank-line separator; text that is not JSON gives a
    // discarded value instead of an exception.
    nlohmann::json promotion_settings() {
        const std::string answer = get("/api/promotion", bearer());
        EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
        return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    }
};

// The service starts without a key and must report the new one after keygen has run beside it, in
// the same process and with the same configuration.
TEST_F(PromotionProcess, KeygenWhileTheServiceRunsShowsTheKeyOnTheNextRequest) {
    const fs::path config = write_config("promotion:\n  name: plant-a\n  key_file: keys/src.key\n");
    // `key_file` is relative in the configuration and is resolved against the data directory, not
    // the working directory.
    const fs::path key = dir / "data" / "keys" / "src.key";

    // Without a subcommand the usage goes to stderr with status 2; the failing `pubkey` below ends
    // with status 1 instead, so the two cases can be told apart.
    const PromotionRun alone = promotion({});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_TRUE(alone.err.starts_with("Usage: kelm-loom promotion <keygen|pubkey>")) << alone.err;

    const PromotionRun missing = promotion({"pubkey", "--config", config.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: cannot read the signing key " + key.string() + ": No such file or directory\n");

    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    // The missing key does not keep the service from starting; it reports that it is not ready to
    // sign.
    nlohmann::json before = promotion_settings();
    EXPECT_EQ(before["public_key"], nullptr);
    EXPECT_EQ(before["signing_ready"], false);

    const PromotionRun made = promotion({"keygen", "--config", config.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    // "Public key: " is 12 characters long, so `at` is the first character of the key. The 44
    // characters taken from there must be the whole key, since the comparison below puts them back
    // into the full output twice.
    const auto at = made.out.find("Public key: ") + 12;
    const std::string public_key = made.out.substr(at, 44);
    EXPECT_EQ(made.out, fmt::format("Signing key written to {}\nPublic key: {}\n\n"
                                    "Paste this into the config of every instance that should accept promotions "
                                    "from this one:\npromotion:\n  trusted_sources:\n    - name: plant-a\n"
                                    "      public_key: {}\n",
                                    key.string(), public_key, public_key));
    // The command ran with a umask of 0, so nothing but the command itself can have narrowed the
    // mode to 0600.
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const nlohmann::json after = promotion_settings();
    EXPECT_EQ(after["public_key"], public_key);
    EXPECT_EQ(after["signing_ready"], true);
    // The configuration has no `environment` section, so these are the defaults. `dump` writes the
    // members in sorted order, which makes the text comparison exact.
    EXPECT_EQ(after["environment"].dump(), R"({"color":null,"configured":false,"name":"","protected":false})");

    const PromotionRun printed = promotion({"pubkey", "--config", config.string()});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, public_key + "\n");
}

// A second service beside the fixture's own, started and stopped by hand.
class SecondService : public ServiceProcessTest {
public:
    // gtest's Test is abstract until TestBody is defined; the empty body lets a plain local object
    // be made of the fixture.
    void TestBody() override {}
    // gtest calls SetUp and TearDown only for the test it runs, so the owner has to call `open`
    // before using the object and `close` at the end. The using declarations below make the
    // fixture's protected members callable from the test.
    void open() { SetUp(); }
    void close() { TearDown(); }
    using ServiceProcessTest::bearer;
    using ServiceProcessTest::dir;
    using ServiceProcessTest::port;
    using ServiceProcessTest::request;
    using ServiceProcessTest::start;
    using ServiceProcessTest::wait_for_output;
    using ServiceProcessTest::write_config;
};

// In "HTTP/1.1 200 OK" the code stands at index 9 to 11, after the 9 characters of "HTTP/1.1 ". An
// answer too short to hold it, such as an empty one, gives 0 and fails the comparison.
int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
// Gives null without a blank line and a discarded value for a body that is not JSON; neither
// throws here.
nlohmann::json body_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? nlohmann::json() : nlohmann::json::parse(answer.substr(at + 4), nullptr, false);
}

// The sink's label refers to the variable ERP_BASE, so the flow cannot be approved on a target
// that does not have it.
constexpr const char* kPromotedFlow = R"({"nodes":[{"id":"src","type":"source","match":"orders:web"},
  {"id":"keep","type":"sink","sink":"storage","label":"${var:ERP_BASE}"}],"edges":[{"id":"e1","from":"src","to":"keep"}]})";

// The fixture's own service is the source, `dev`; `target` is the second one, `prod`. The order is
// forced by what each side needs of the other: the source's key for the target's configuration,
// then the target's port and token for the source's.
TEST_F(PromotionProcess, OneServicePromotesToAnotherThatApprovesIntoItsRepository) {
    // The source's key first: the target must trust it before it starts.
    const fs::path source_config = write_config("promotion:\n  name: dev\n");
    const PromotionRun made = promotion({"keygen", "--config", source_config.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto at = made.out.find("Public key: ") + 12;
    const std::string public_key = made.out.substr(at, 44);

    SecondService target;
    target.open();
    const fs::path repo = target.dir / "repo";
    fs::create_directories(repo);
    const auto git = [&repo](std::vector<std::string> args) { return release::git::run_git(repo, "test", args); };
    auto init = git({"init", "-q"});
    ASSERT_TRUE(init) << init.error().message;
    // Keeps a commit signing setting of the machine's own git configuration from making the
    // commits depend on a key.
    ASSERT_TRUE(git({"config", "commit.gpgsign", "false"}));
    // The target trusts `dev` by name and key. `approver_role: editor` is what lets the editor
    // token made below approve, and `auto_commit` makes the approval show up in the repository.
    const fs::path target_config = target.write_config(fmt::format(
        "\nenvironment:\n  name: production\n  protected: true\n"
        "promotion:\n  name: prod\n  approver_role: editor\n  trusted_sources:\n    - name: dev\n"
        "      public_key: {}\n"
        "git:\n  auto_commit: true\n  repo: {}\n",
        public_key, repo.string()));
    target.start({target_config.string()});
    ASSERT_TRUE(target.wait_for_output("HTTP server listening on", 60s)) << read_file(target.dir / "stderr");
    // This token is used twice: the source sends with it and the approval is made with it. Its
    // name `dev-line` is therefore expected as the sender, the actor of the version and the author
    // of the commit.
    const std::string created = target.request("POST", "/api/auth/tokens", target.bearer(),
                                               R"({"name":"dev-line","role":"editor"})");
    ASSERT_EQ(status_of(created), 201) << created;
    const std::string token = body_of(created)["token"];

    // Written again now that the target's port and token are known. The promotion name stays
    // `dev`, the one the target trusts.
    write_config(fmt::format("environment:\n  name: development\npromotion:\n  name: dev\n  targets:\n    - name: production\n"
                             "      url: http://127.0.0.1:{}/\n      token: {}\n",
                             target.port, token),
                 "");
    start({(dir / "config.yaml").string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    // Set on the source alone. The target still reports the variable as missing, so the value does
    // not travel with the flow.
    ASSERT_EQ(status_of(request("PUT", "/api/vars/ERP_BASE", bearer(), R"({"value":"https://erp.dev"})")), 200);
    // Three deployments, with the messages "step 1" to "step 3", so the source has a history of
    // its own. The doubled braces are fmt's escape for literal ones.
    for (int i = 1; i <= 3; ++i) {
        const std::string flow = std::string(kPromotedFlow);
        const std::string deployed = request("PUT", "/api/flow", bearer(),
                                             fmt::format(R"({{"flow":{},"message":"step {}"}})", flow, i));
        ASSERT_EQ(status_of(deployed), 200) << deployed;
    }
    // The source's version number, which the target must quote in its message and which need not
    // equal the version the approval creates there.
    const std::uint64_t sent_version = body_of(get("/api/flow", bearer())).value("version", std::uint64_t{0});

    const std::string sent = request("POST", "/api/promotions/send", bearer(),
                                     fmt::format(R"({{"target":"production","version":{}}})", sent_version));
    ASSERT_EQ(status_of(sent), 200) << sent;
    const nlohmann::json remote = body_of(sent)["remote"];
    ASSERT_TRUE(remote.is_object()) << sent;
    EXPECT_EQ(remote["status"], "pending");
    EXPECT_EQ(remote["missing_vars"], nlohmann::json::array({"ERP_BASE"}));
    // The target's number for this promotion; the requests to the target below are addressed with
    // it.
    const std::int64_t id = remote["id"];

    const std::string listed = target.request("GET", "/api/promotions", target.bearer());
    ASSERT_EQ(body_of(listed)["promotions"].size(), 1U) << listed;
    EXPECT_EQ(body_of(listed)["promotions"][0]["sent_by"], "dev-line");

    const std::string detail = target.request("GET", fmt::format("/api/promotions/{}", id), target.bearer());
    EXPECT_EQ(body_of(detail)["diff"]["to"], nullptr) << detail;

    // Refused while ERP_BASE is missing, and the promotion stays open: the same id is approved
    // once the variable is set.
    const std::string missing =
        target.request("POST", fmt::format("/api/promotions/{}/approve", id), target.bearer(), "{}");
    EXPECT_EQ(status_of(missing), 422) << missing;
    ASSERT_EQ(status_of(target.request("PUT", "/api/vars/ERP_BASE", target.bearer(), R"({"value":"https://erp"})")),
              200);
    // Approved with the editor token rather than the fixture's bearer, so the actor recorded below
    // is `dev-line`.
    const std::string approved = target.request("POST", fmt::format("/api/promotions/{}/approve", id),
                                                fmt::format("Authorization: Bearer {}\r\n", token), "{}");
    ASSERT_EQ(status_of(approved), 200) << approved;
    const std::uint64_t version = body_of(approved)["version"];

    const nlohmann::json recorded =
        body_of(target.request("GET", fmt::format("/api/versions/{}", version), target.bearer()));
    EXPECT_EQ(recorded["kind"], "promotion") << recorded.dump();
    EXPECT_EQ(recorded["actor"], "dev-line");
    EXPECT_EQ(recorded["message"], fmt::format("Promotion from development v{}", sent_version));
    // Subject and author of the newest commit on one line; the newline at the end is git's own.
    const auto log = git({"log", "-1", "--format=%s|%an"});
    ASSERT_TRUE(log) << log.error().message;
    EXPECT_EQ(*log, fmt::format("Promotion from development v{}|dev-line\n", sent_version));

    const std::string rejected_without_reason =
        target.request("POST", fmt::format("/api/promotions/{}/reject", id), target.bearer(), "{}");
    EXPECT_EQ(status_of(rejected_without_reason), 400);
    target.close();
}

}  // namespace
}  // namespace kelm::startup
