// Runs a libFuzzer target without libFuzzer: every file named on the command
// line, and every regular file below every folder named there (in sorted
// order, so a run is repeatable), is passed once to LLVMFuzzerTestOneInput.
// With no arguments the empty input is run once. Each input sits in a heap
// block of exactly its size, so a read past its end is caught by ASan.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

void RunInput(const std::vector<char>& bytes)
{
    // A fresh block for each input; new[] of zero bytes still gives a
    // distinct pointer, as libFuzzer does for the empty input.
    auto block = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block.get());
    LLVMFuzzerTestOneInput(block.get(), bytes.size());
}

bool RunFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", file.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RunInput(bytes);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    std::vector<fs::path> files;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            for (const auto& entry : fs::recursive_directory_iterator(arg, ec))
                if (entry.is_regular_file(ec))
                    files.push_back(entry.path());
        } else if (fs::is_regular_file(arg, ec)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
            ok = false;
        }
        if (ec) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[i], ec.message().c_str());
            ok = false;
        }
    }
    std::sort(files.begin(), files.end());

    if (argc < 2)
        RunInput({});
    for (const auto& file : files)
        ok = RunFile(file) && ok;

    std::printf("replayed %zu input(s)\n", argc < 2 ? std::size_t{1} : files.size());
    return ok ? 0 : 1;
}
