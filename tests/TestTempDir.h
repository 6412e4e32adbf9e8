// A folder of its own for a test's files, removed with everything in it
// when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

class TTempDir {
public:
    explicit TTempDir(const std::string& Prefix = "dapplemere")
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
        if (mkdtemp(tmpl.data()))
            fPath = tmpl;
    }
    ~TTempDir()
    {
        std::error_code ec;
        if (!fPath.empty())
            std::filesystem::remove_all(fPath, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    // Empty when the folder could not be made.
    const std::filesystem::path& Path() const { return fPath; }
    std::filesystem::path operator/(const std::string& Name) const { return fPath / Name; }

private:
    std::filesystem::path fPath;
};
