// The public test suites beside the project (../shared/corpus), and what a
// test that reads them does when a folder is missing: it fails, naming the
// folder, so that a run without the files cannot pass for a run with them.
// Whoever runs the tests without the files on purpose sets
// DAPPLEMERE_SKIP_CORPUS=1, and the tests are skipped with the same message.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace testcorpus {

// The corpus folder, or one of its suites.
inline std::filesystem::path Dir(std::string_view Suite = {})
{
    const std::filesystem::path root = std::filesystem::path(DAPPLEMERE_SOURCE_DIR) / ".." / "shared" / "corpus";
    return Suite.empty() ? root : root / Suite;
}

// Whether the environment asks for corpus tests to be skipped.
inline bool SkipWhenMissing()
{
    const char* v = std::getenv("DAPPLEMERE_SKIP_CORPUS");
    return v && std::string_view(v) == "1";
}

inline std::string MissingMessage(const std::filesystem::path& Folder)
{
    return "test corpus folder missing: " + Folder.lexically_normal().string() +
           " (set DAPPLEMERE_SKIP_CORPUS=1 to skip the tests that read it)";
}

} // namespace testcorpus

// Fails the current test (or skips it, with DAPPLEMERE_SKIP_CORPUS=1) when
// Folder is not a directory. Use at the top of a test body.
#define DAPPLEMERE_REQUIRE_CORPUS(Folder)                                                   \
    do {                                                                                    \
        const std::filesystem::path corpusFolder_ = (Folder);                               \
        if (!std::filesystem::is_directory(corpusFolder_)) {                                \
            if (::testcorpus::SkipWhenMissing())                                            \
                GTEST_SKIP() << ::testcorpus::MissingMessage(corpusFolder_);                \
            else                                                                            \
                FAIL() << ::testcorpus::MissingMessage(corpusFolder_);                      \
        }                                                                                   \
    } while (false)
