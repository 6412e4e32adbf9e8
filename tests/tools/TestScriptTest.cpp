// The test command's first step: without the corpus beside the repository it
// stops at once and names the folder, unless DAPPLEMERE_SKIP_CORPUS=1 asks
// for a run without the corpus-based tests. The script runs from a copy in a
// scratch repository whose dependency step is a stub that stops the run, so
// nothing is built.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

class TestScript : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "dapplemere-testsh-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        fDir = tmpl;
        fRepo = fDir / "repo";
        fs::create_directories(fRepo / "scripts");
        fs::copy_file(fs::path(DAPPLEMERE_SOURCE_DIR) / "scripts/test.sh", fRepo / "scripts/test.sh");
        // Reaching the dependency step means the check let the run go on.
        const fs::path stub = fRepo / "scripts/install-deps.sh";
        std::ofstream(stub) << "#!/usr/bin/env bash\necho dependencies >&2\nexit 42\n";
        fs::permissions(stub, fs::perms::owner_all);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(fDir, ec);
    }

    struct TRun {
        int Status = -1;
        std::string Err;
    };

    TRun Run(const std::string& SkipCorpus) const
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("DAPPLEMERE_SKIP_CORPUS=", 0) != 0)
                env.emplace_back(*e);
        if (!SkipCorpus.empty())
            env.push_back("DAPPLEMERE_SKIP_CORPUS=" + SkipCorpus);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string err = (fDir / "stderr").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string bash = "/bin/bash", script = (fRepo / "scripts/test.sh").string();
        char* argv[] = {bash.data(), script.data(), nullptr};
        TRun r;
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start bash";
            return r;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.Err = Slurp(err);
        return r;
    }

    fs::path fDir, fRepo;
};

TEST_F(TestScript, AMissingCorpusStopsTheRunUnlessSkippingIsAsked)
{
    const TRun missing = Run("");
    EXPECT_EQ(missing.Status, 1);
    EXPECT_NE(missing.Err.find("../shared/corpus"), std::string::npos) << missing.Err;
    EXPECT_NE(missing.Err.find((fDir / "shared/corpus").string()), std::string::npos) << missing.Err;
    EXPECT_EQ(missing.Err.find("dependencies"), std::string::npos) << "the run went on";

    // Only the value 1 asks for the skip.
    EXPECT_EQ(Run("0").Status, 1);

    const TRun skipped = Run("1");
    EXPECT_EQ(skipped.Status, 42);
    EXPECT_NE(skipped.Err.find("corpus-based tests will be skipped"), std::string::npos) << skipped.Err;

    // With the corpus in place the run goes on without a word about it.
    fs::create_directories(fDir / "shared/corpus");
    const TRun present = Run("");
    EXPECT_EQ(present.Status, 42);
    EXPECT_EQ(present.Err, "dependencies\n");
}

} // namespace
