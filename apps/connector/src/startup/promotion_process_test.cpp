// The promotion command as a process of the built binary, and the key it
// makes showing on GET /api/promotion of the running service without a
// restart.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"

namespace kelm::startup {
namespace {

using namespace test_support;

struct PromotionRun {
    int status = -1;
    std::string out;
    std::string err;
};

class PromotionProcess : public ServiceProcessTest {
protected:
    // Runs `kelm-loom promotion ...` to its end, beside the service.
    PromotionRun promotion(std::vector<std::string> args) {
        args.insert(args.begin(), "promotion");
        const pid_t child = ::fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            int out = ::open((dir / "cmd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open((dir / "cmd.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::unsetenv("KELM_DATA_DIR");
            ::umask(0);
            std::vector<char*> argv{const_cast<char*>(KELM_LOOM_BINARY)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(KELM_LOOM_BINARY, argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "cmd.out"), read_file(dir / "cmd.err")};
    }
    nlohmann::json promotion_settings() {
        const std::string answer = get("/api/promotion", bearer());
        EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
        return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    }
};

TEST_F(PromotionProcess, KeygenWhileTheServiceRunsShowsTheKeyOnTheNextRequest) {
    const fs::path config = write_config("promotion:\n  name: plant-a\n  key_file: keys/src.key\n");
    const fs::path key = dir / "data" / "keys" / "src.key";

    const PromotionRun alone = promotion({});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_TRUE(alone.err.starts_with("Usage: kelm-loom promotion <keygen|pubkey>")) << alone.err;

    const PromotionRun missing = promotion({"pubkey", "--config", config.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: cannot read the signing key " + key.string() + ": No such file or directory\n");

    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    nlohmann::json before = promotion_settings();
    EXPECT_EQ(before["public_key"], nullptr);
    EXPECT_EQ(before["signing_ready"], false);

    const PromotionRun made = promotion({"keygen", "--config", config.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const auto at = made.out.find("Public key: ") + 12;
    const std::string public_key = made.out.substr(at, 44);
    EXPECT_EQ(made.out, fmt::format("Signing key written to {}\nPublic key: {}\n\n"
                                    "Paste this into the config of every instance that should accept promotions "
                                    "from this one:\npromotion:\n  trusted_sources:\n    - name: plant-a\n"
                                    "      public_key: {}\n",
                                    key.string(), public_key, public_key));
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const nlohmann::json after = promotion_settings();
    EXPECT_EQ(after["public_key"], public_key);
    EXPECT_EQ(after["signing_ready"], true);
    EXPECT_EQ(after["environment"].dump(), R"({"color":null,"configured":false,"name":"","protected":false})");

    const PromotionRun printed = promotion({"pubkey", "--config", config.string()});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, public_key + "\n");
}

}  // namespace
}  // namespace kelm::startup
