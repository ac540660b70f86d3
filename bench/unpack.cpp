// Unpacking speed and memory: UnzipInstaller against `unzip -q` on the same archive, one stored
// and one deflated, each holding one large entry and a small one.
//
//   bench_unpack [--sizes MiB,MiB...] [--rounds N] [--kinds stored,deflated]
//
// Defaults: 1024 MiB, 5 rounds, both kinds. The two sides alternate which goes first; the medians
// give the ratio (our time / unzip's: at most 1.0 is as fast as unzip). Our unpacking runs in a
// child process (this program with --client) so that its peak resident memory is its own. After
// the first round both outputs are compared file by file.

#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/InstallerFileOps.h"

#include "platform/Shell.h"

#include "support/RandomBytes.h"
#include "support/TempDir.h"
#include "support/ZipFixture.h"

#include "BenchTools.h"

#include <boost/filesystem.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

using bench::LoadAverage;
using bench::Median;
using bench::Run;
using bench::RunProcess;

namespace {

struct Settings
{
    std::vector<std::int64_t> mSizesMiB{1024};
    std::vector<std::string> mKinds{"stored", "deflated"};
    int mRounds = 5;
};

// False on --help or a usage error, with the status to end with.
bool ParseSettings(int argc, char** argv, Settings& outSettings, int& outStatus)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            outSettings.mRounds = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--sizes" && i + 1 < argc)
        {
            outSettings.mSizesMiB.clear();
            for (const std::string& item : bench::SplitList(argv[++i]))
                outSettings.mSizesMiB.push_back(std::stoll(item));
        }
        else if (arg == "--kinds" && i + 1 < argc)
            outSettings.mKinds = bench::SplitList(argv[++i]);
        else
        {
            std::cout << "Usage: bench_unpack [--sizes MiB,MiB...] [--rounds N] [--kinds stored,deflated]\n";
            outStatus = arg == "--help" ? 0 : 2;
            return false;
        }
    }
    return true;
}

// One large entry and a small one, stored or deflated; false when zip fails.
bool MakeArchive(const testsupport::TempDir& dir, std::int64_t mib, bool deflated, const std::string& archive)
{
    const std::string stage = dir.File("stage");
    fs::create_directories(stage + "/Bench Product/Contents");
    testsupport::WriteRandomFile(stage + "/Bench Product/Contents/payload.bin", mib * 1024 * 1024, 0, deflated);
    testsupport::WriteRandomFile(stage + "/Bench Product/Contents/Info.bin", 4096, 1, deflated);
    testsupport::ZipToolOptions level;
    level.mLevel = deflated ? 6 : 0;
    try
    {
        testsupport::ZipMembers(stage, archive, {"Bench Product"}, level);
    }
    catch (const std::exception&)
    {
        return false;
    }
    fs::remove_all(stage);
    return true;
}

// The two unpackings of one round, taking turns at going first: [0] ours, [1] unzip's.
std::array<Run, 2> RunRound(const std::string& self, const std::string& archive, const std::string& ours,
                            const std::string& theirs, int round)
{
    std::array<Run, 2> runs;
    for (int k = 0; k < 2; ++k)
    {
        const int which = (k + round) % 2;
        fs::remove_all(which == 0 ? ours : theirs);
        fs::create_directories(which == 0 ? ours : theirs);
        runs[which] = which == 0 ? RunProcess({self, "--client", archive, ours})
                                 : RunProcess({"/usr/bin/unzip", "-q", "-o", archive, "-d", theirs});
    }
    return runs;
}

bool SameTrees(const std::string& ours, const std::string& theirs)
{
    const std::string diff = "diff -r -q " + Velmora::Platform::ShellQuote(ours) + " " +
                             Velmora::Platform::ShellQuote(theirs) + " >/dev/null";
    return std::system(diff.c_str()) == 0;
}

// Prints the rounds and the medians of one archive; false when a run failed or the outputs differ.
bool BenchArchive(const std::string& self, const testsupport::TempDir& dir, const std::string& archive, int rounds)
{
    const std::string ours = dir.File("ours");
    const std::string theirs = dir.File("unzip");
    std::vector<double> oursSeconds, unzipSeconds;
    long oursPeak = 0, unzipPeak = 0;
    bool same = true, ok = true;
    std::cout << "    " << std::left << std::setw(7) << "round" << std::setw(12) << "ours s" << std::setw(12)
              << "unzip s" << std::setw(8) << "ratio"
              << "load\n";
    for (int round = 0; round < rounds; ++round)
    {
        const std::array<Run, 2> runs = RunRound(self, archive, ours, theirs, round);
        if (round == 0)
            same = SameTrees(ours, theirs);
        fs::remove_all(ours);
        fs::remove_all(theirs);
        oursSeconds.push_back(runs[0].mSeconds);
        unzipSeconds.push_back(runs[1].mSeconds);
        oursPeak = std::max(oursPeak, runs[0].mPeakKiB);
        unzipPeak = std::max(unzipPeak, runs[1].mPeakKiB);
        ok = ok && runs[0].mOk && runs[1].mOk;
        std::cout << "    " << std::setw(7) << (round + 1) << std::fixed << std::setprecision(3) << std::setw(12)
                  << runs[0].mSeconds << std::setw(12) << runs[1].mSeconds << std::setprecision(2) << std::setw(8)
                  << runs[0].mSeconds / runs[1].mSeconds << LoadAverage() << "\n";
    }
    const double o = Median(oursSeconds), u = Median(unzipSeconds);
    std::cout << std::setprecision(3) << "    median ours " << o << " s, unzip " << u << " s; ratio "
              << std::setprecision(2) << o / u << "; peak RSS ours " << oursPeak << " KiB, unzip " << unzipPeak
              << " KiB; output " << (same ? "identical to unzip's" : "DIFFERS from unzip's") << (ok ? "" : "  [FAILED]")
              << "\n";
    return ok && same;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--client")
    {
        Velmora::UpdateManager::Installer installer;
        installer.SetUnzipFolder(argv[3]);
        return Velmora::UpdateManager::UnzipInstaller(installer, argv[2]) ? 0 : 1;
    }
    Settings settings;
    int status = 0;
    if (!ParseSettings(argc, argv, settings, status))
        return status;

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    testsupport::TempDir dir("bench-unpack");
    bool allOk = true;
    std::cout << "UnzipInstaller against unzip -q, " << settings.mRounds << " rounds alternated (load average "
              << LoadAverage() << ")\n";
    for (std::int64_t mib : settings.mSizesMiB)
    {
        for (const std::string& kind : settings.mKinds)
        {
            const std::string archive = dir.File("bench-" + kind + ".zip");
            if (!MakeArchive(dir, mib, kind == "deflated", archive))
            {
                std::cout << "zip failed\n";
                return 1;
            }
            std::cout << "  " << mib << " MiB " << kind << " (archive " << fs::file_size(archive) / 1048576
                      << " MiB)\n";
            allOk = BenchArchive(self, dir, archive, settings.mRounds) && allOk;
            fs::remove(archive);
        }
    }
    std::cout << "ratio = our time / unzip's time (at most 1.0: as fast as unzip)\n";
    return allOk ? 0 : 1;
}
