#include "support/StandIns.h"

#include "platform/Shell.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <stdexcept>

namespace testsupport {

StandIns::StandIns(const std::string& folder) : mBin(folder + "/bin"), mLog(folder + "/calls.log")
{
    boost::filesystem::create_directories(mBin);
}

std::string StandIns::SourcePath(const std::string& name)
{
    return std::string(UPDATER_TEST_SUPPORT_DIR) + "/standins/" + name;
}

std::string StandIns::Write(const std::string& name, const std::map<std::string, std::string>& variables) const
{
    const std::string path = mBin + "/" + name;
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n";
    // STANDIN_LOG is written before the caller's variables, so a variable with that name passed in
    // the map takes precedence in the script.
    out << "STANDIN_LOG=" << Velmora::Platform::ShellQuote(mLog) << "\nexport STANDIN_LOG\n";
    for (const auto& variable : variables)
        out << variable.first << "=" << Velmora::Platform::ShellQuote(variable.second) << "\nexport " << variable.first
            << "\n";
    // exec replaces the wrapper's shell, and the quoted "$@" passes every argument through
    // unchanged, spaces included.
    out << "exec sh " << Velmora::Platform::ShellQuote(SourcePath(name)) << " \"$@\"\n";
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
    // The Shell layer runs the wrapper directly, so it must be executable; only the owner may
    // write it.
    boost::filesystem::permissions(path, boost::filesystem::owner_all | boost::filesystem::group_read |
                                             boost::filesystem::group_exe | boost::filesystem::others_read |
                                             boost::filesystem::others_exe);
    return path;
}

void StandIns::InstallDefaults() const
{
    Velmora::Platform::SetHdiutilProgram(Write("hdiutil"));
    Velmora::Platform::SetUmountProgram(Write("umount"));
    Velmora::Platform::SetOpenProgram(Write("open"));
}

std::vector<std::string> StandIns::Calls() const
{
    std::vector<std::string> lines;
    std::ifstream in(mLog);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> StandIns::CallsOf(const std::string& name) const
{
    std::vector<std::string> lines;
    for (const std::string& line : Calls())
    {
        // A line matches when it is exactly the name or begins with the name and a space, so
        // "open" does not match a line starting "openssl".
        if (line.compare(0, name.size() + 1, name + " ") == 0 || line == name)
            lines.push_back(line);
    }
    return lines;
}

void StandIns::ClearCalls() const
{
    boost::system::error_code ec;
    // With the error-code overload a missing log is not an error; the next call simply starts a
    // new log.
    boost::filesystem::remove(mLog, ec);
}

void ResetShellLayer()
{
    Velmora::Platform::SetHdiutilProgram(std::string());
    Velmora::Platform::SetUmountProgram(std::string());
    Velmora::Platform::SetOpenProgram(std::string());
    Velmora::Platform::SetMountBase(std::string());
    Velmora::Platform::SetSharedFolder(std::string());
}

} // namespace testsupport
