// A log configuration file read by CLog::LoadConfiguration. HOME (and so the desktop folder that
// takes a plain output name) and the working folder are folders of the sandbox; an input whose
// "OutputFile" is absolute or climbs out is not loaded, so that no input writes outside them.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/filesystem.hpp>

#include "FuzzSupport.h"
#include "basictools/Log.h"

namespace fs = boost::filesystem;

namespace {

std::string gWork;

bool StaysInSandbox(const std::string& inText)
{
    std::istringstream lines(inText);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.find("OutputFile") == std::string::npos)
            continue;
        const std::size_t value = line.find_first_not_of(" \t", line.find("OutputFile") + 10);
        if (value == std::string::npos)
            continue;
        if (line[value] == '/' || line[value] == '~' || line.find("..") != std::string::npos ||
            line.find('\\') != std::string::npos)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string home = fuzzsupport::SandboxFolder() + "/home";
    gWork = fuzzsupport::SandboxFolder() + "/work";
    fs::create_directories(home + "/Desktop");
    fs::create_directories(gWork);
    ::setenv("HOME", home.c_str(), 1);
    FUZZ_CHECK(::chdir(gWork.c_str()) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    const std::string text = fuzzsupport::AsText(inData, inSize);
    if (!StaysInSandbox(text))
        return 0;
    const std::string path = fuzzsupport::SandboxFolder() + "/log.conf";
    fuzzsupport::WriteFile(path, text);

    CLog* log = CLog::GetInstance();
    log->LoadConfiguration(path, std::string(), (inSize & 1) != 0, true);
    // Every category has a known level; a level name it does not know counts as "error".
    for (const auto& category : log->GetCategoryLevels())
        FUZZ_CHECK(category.second >= 0 && category.second <= 6);
    const std::string output = log->GetOutputFile();
    if (log->GetOutputToFile())
    {
        FUZZ_CHECK(log->IsFileOpen() && !output.empty());
        // Rotation numbers the file below the rotation count.
        if (log->GetLogRotate() >= 1)
            FUZZ_CHECK(output.find("_") != std::string::npos);
        // A line written goes to the file, whole.
        log->LogText("fuzz", kLogError, "line");
        log->CloseFile();
        std::ifstream file(output);
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::string tail = " | fuzz        | error   | line\n";
        FUZZ_CHECK(content.size() >= tail.size() &&
                   content.compare(content.size() - tail.size(), tail.size(), tail) == 0);
    }
    log->CloseFile();
    // Each run starts from no output, as a process that has loaded nothing.
    const std::string empty = fuzzsupport::SandboxFolder() + "/empty.conf";
    fuzzsupport::WriteFile(empty, "");
    log->LoadConfiguration(empty, std::string(), false, false);
    log->CloseFile();
    FUZZ_CHECK(!log->GetOutputToFile());
    fuzzsupport::EmptyFolder(gWork);
    fuzzsupport::EmptyFolder(fuzzsupport::SandboxFolder() + "/home/Desktop");
    return 0;
}
