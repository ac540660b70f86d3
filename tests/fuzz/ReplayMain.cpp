// Feeds every file named on the command line (folders: every file below them, in name order) to
// the target once, so that kept corpora and crash inputs run as plain tests without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize);
extern "C" int LLVMFuzzerInitialize(int* ioArgc, char*** ioArgv) __attribute__((weak));

namespace fs = boost::filesystem;

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
    {
        const fs::path path(argv[i]);
        if (fs::is_directory(path))
        {
            for (fs::recursive_directory_iterator it(path), end; it != end; ++it)
            {
                // Dot files (the placeholder of an empty folder) are no inputs.
                if (fs::is_regular_file(it->status()) && it->path().filename().string()[0] != '.')
                    files.push_back(it->path().string());
            }
        }
        else if (fs::is_regular_file(path))
        {
            files.push_back(path.string());
        }
        else
        {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty())
    {
        std::fprintf(stderr, "no inputs to replay\n");
        return 2;
    }
    for (const std::string& file : files)
    {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
