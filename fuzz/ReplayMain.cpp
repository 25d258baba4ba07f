// Replays fuzz inputs without a fuzzing engine, so that g++ builds keep every target honest.
// Arguments are files or folders of files; with none (or an empty folder) a few fixed inputs run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
void RunBytes(const std::vector<uint8_t>& bytes)
{
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

void RunFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RunBytes(bytes);
}
}

int main(int argc, char** argv)
{
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
                if (e.is_regular_file()) {
                    RunFile(e.path());
                    ++runs;
                }
            }
        } else if (std::filesystem::is_regular_file(p, ec)) {
            RunFile(p);
            ++runs;
        }
    }
    if (runs == 0) {
        RunBytes({});
        RunBytes({0});
        RunBytes({'<', 'a', '/', '>'});
        runs = 3;
    }
    std::printf("replayed %zu inputs\n", runs);
    return 0;
}
