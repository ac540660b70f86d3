// Unpacking speed and memory: UnzipInstaller against `unzip -q` and `bsdtar -xf` on the same
// archive: stored and deflated, each one large entry and a small one, and a tree of the machine's
// own programs and libraries (many files in many folders, zip's default level; bench/make_tree.py).
//
//   bench_unpack [--sizes MiB,MiB...] [--rounds N] [--kinds stored,deflated,tree,links]
//
// The links kind (once, whatever the sizes) is the most entries an archive without extensions
// holds, 65,535, nearly all links with long targets through the archive's folders.
// Defaults: 1024 MiB, 5 rounds, all kinds. The three take turns at going first; the medians give
// the ratios (our time / theirs: at most 1.0 is as fast as they are). Each unpacking runs in a
// child process (ours: this program with --client) so that its peak resident memory is its own.
// After the first round the outputs are compared with unzip's: names, contents and links with
// `diff -r`, and every path's mode.

#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/InstallerFileOps.h"

#include "platform/Shell.h"

#include "support/RandomBytes.h"
#include "support/TempDir.h"
#include "support/ZipFixture.h"

#include "BenchTools.h"

#include <boost/filesystem.hpp>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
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
    std::vector<std::string> mKinds{"stored", "deflated", "tree", "links"};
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
            std::cout << "Usage: bench_unpack [--sizes MiB,MiB...] [--rounds N] [--kinds stored,deflated,tree,links]\n";
            outStatus = arg == "--help" ? 0 : 2;
            return false;
        }
    }
    return true;
}

// The archive of one kind: one large entry and a small one, stored or deflated, or the tree of
// programs and libraries at zip's default level; false when making it fails.
bool MakeArchive(const testsupport::TempDir& dir, std::int64_t mib, const std::string& kind, const std::string& archive)
{
    const std::string stage = dir.File("stage");
    fs::create_directories(stage + "/Bench Product");
    testsupport::ZipToolOptions level;
    if (kind == "links")
    {
        std::vector<testsupport::ZipEntry> entries;
        testsupport::ZipEntry file;
        file.mName = "Bench Product/Contents/files/f";
        file.mData = "payload\n";
        entries.push_back(file);
        std::string target;
        for (int i = 0; i < 300; ++i)
            target += "../links/";
        target += "../files/f";
        for (int i = 0; static_cast<int>(entries.size()) < 65535; ++i)
        {
            testsupport::ZipEntry link;
            link.mName = "Bench Product/Contents/links/l" + std::to_string(i);
            link.mData = target;
            link.mSymlink = true;
            entries.push_back(link);
        }
        testsupport::WriteZip(archive, entries);
        return true;
    }
    if (kind == "tree")
    {
        const std::string make = std::string("python3 ") + BENCH_SOURCE_DIR + "/make_tree.py " +
                                 Velmora::Platform::ShellQuote(stage + "/Bench Product/Contents") + " " +
                                 std::to_string(mib);
        if (std::system(make.c_str()) != 0)
            return false;
    }
    else
    {
        const bool deflated = kind == "deflated";
        fs::create_directories(stage + "/Bench Product/Contents");
        testsupport::WriteRandomFile(stage + "/Bench Product/Contents/payload.bin", mib * 1024 * 1024, 0, deflated);
        testsupport::WriteRandomFile(stage + "/Bench Product/Contents/Info.bin", 4096, 1, deflated);
        level.mLevel = deflated ? 6 : 0;
    }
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

const char* const kToolNames[] = {"ours", "unzip", "bsdtar"};
const int kTools = 3;

// The unpackings of one round, taking turns at going first: [0] ours, [1] unzip's, [2] bsdtar's.
std::array<Run, kTools> RunRound(const std::string& self, const std::string& archive,
                                 const std::array<std::string, kTools>& outputs, int round)
{
    std::array<Run, kTools> runs;
    for (int k = 0; k < kTools; ++k)
    {
        const int which = (k + round) % kTools;
        const std::string& out = outputs[static_cast<std::size_t>(which)];
        fs::remove_all(out);
        fs::create_directories(out);
        // Written data is flushed between runs, so that no run pays for the one before it.
        ::sync();
        if (which == 0)
            runs[0] = RunProcess({self, "--client", archive, out});
        else if (which == 1)
            runs[1] = RunProcess({"/usr/bin/unzip", "-q", "-o", archive, "-d", out});
        else
            runs[2] = RunProcess({"/usr/bin/bsdtar", "-x", "-f", archive, "-C", out});
    }
    return runs;
}

// Every path with its kind, permission bits and link target, sorted.
std::string Listing(const std::string& folder)
{
    const std::string command =
        "cd " + Velmora::Platform::ShellQuote(folder) + " && find . -printf '%p %y %m %l\\n' | LC_ALL=C sort";
    std::string listing;
    if (FILE* out = ::popen(command.c_str(), "r"))
    {
        char buffer[65536];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
            listing.append(buffer, got);
        ::pclose(out);
    }
    return listing;
}

// Names, contents and links (diff -r), and modes.
bool SameTrees(const std::string& ours, const std::string& theirs)
{
    const std::string diff = "diff -r -q --no-dereference " + Velmora::Platform::ShellQuote(ours) + " " +
                             Velmora::Platform::ShellQuote(theirs) + " >/dev/null";
    return std::system(diff.c_str()) == 0 && Listing(ours) == Listing(theirs);
}

// Prints the rounds and the medians of one archive; false when a run failed or the outputs differ.
bool BenchArchive(const std::string& self, const testsupport::TempDir& dir, const std::string& archive, int rounds)
{
    const std::array<std::string, kTools> outputs = {dir.File("ours"), dir.File("unzip"), dir.File("bsdtar")};
    std::array<std::vector<double>, kTools> seconds;
    std::array<long, kTools> peaks{};
    bool same = true, ok = true;
    std::cout << "    " << std::left << std::setw(7) << "round" << std::setw(10) << "ours s" << std::setw(10)
              << "unzip s" << std::setw(10) << "bsdtar s" << std::setw(8) << "/unzip" << std::setw(9) << "/bsdtar"
              << std::setw(11) << "ours KiB"
              << "load\n";
    for (int round = 0; round < rounds; ++round)
    {
        const std::array<Run, kTools> runs = RunRound(self, archive, outputs, round);
        if (round == 0)
            same = SameTrees(outputs[0], outputs[1]) && SameTrees(outputs[2], outputs[1]);
        for (int k = 0; k < kTools; ++k)
        {
            fs::remove_all(outputs[static_cast<std::size_t>(k)]);
            seconds[static_cast<std::size_t>(k)].push_back(runs[static_cast<std::size_t>(k)].mSeconds);
            peaks[static_cast<std::size_t>(k)] =
                std::max(peaks[static_cast<std::size_t>(k)], runs[static_cast<std::size_t>(k)].mPeakKiB);
            ok = ok && runs[static_cast<std::size_t>(k)].mOk;
        }
        std::cout << "    " << std::setw(7) << (round + 1) << std::fixed << std::setprecision(3) << std::setw(10)
                  << runs[0].mSeconds << std::setw(10) << runs[1].mSeconds << std::setw(10) << runs[2].mSeconds
                  << std::setprecision(2) << std::setw(8) << runs[0].mSeconds / runs[1].mSeconds << std::setw(9)
                  << runs[0].mSeconds / runs[2].mSeconds << std::setw(11) << runs[0].mPeakKiB << LoadAverage() << "\n";
    }
    std::array<double, kTools> medians{};
    for (int k = 0; k < kTools; ++k)
        medians[static_cast<std::size_t>(k)] = Median(seconds[static_cast<std::size_t>(k)]);
    std::cout << std::setprecision(3) << "    median";
    for (int k = 0; k < kTools; ++k)
        std::cout << " " << kToolNames[k] << " " << medians[static_cast<std::size_t>(k)] << " s";
    std::cout << std::setprecision(2) << "; ratio ours/unzip " << medians[0] / medians[1] << ", ours/bsdtar "
              << medians[0] / medians[2] << "\n    peak RSS";
    for (int k = 0; k < kTools; ++k)
        std::cout << " " << kToolNames[k] << " " << peaks[static_cast<std::size_t>(k)] << " KiB";
    std::cout << "; output " << (same ? "identical to unzip's (diff -r and modes)" : "DIFFERS from unzip's")
              << (ok ? "" : "  [FAILED]") << "; load average " << LoadAverage() << std::endl;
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
    std::cout << "UnzipInstaller against unzip -q and bsdtar -xf, " << settings.mRounds << " rounds alternated, "
              << std::thread::hardware_concurrency() << " cores (load average " << LoadAverage() << ")\n";
    for (std::int64_t mib : settings.mSizesMiB)
    {
        for (const std::string& kind : settings.mKinds)
        {
            if (kind == "links" && mib != settings.mSizesMiB.front())
                continue;
            const std::string archive = dir.File("bench-" + kind + ".zip");
            if (!MakeArchive(dir, mib, kind, archive))
            {
                std::cout << "making the archive failed\n";
                return 1;
            }
            if (kind == "links")
                std::cout << "  65535 entries, links with long targets";
            else
                std::cout << "  " << mib << " MiB " << kind;
            std::cout << " (archive " << fs::file_size(archive) / 1048576 << " MiB)" << std::endl;
            // A child's peak memory counts from what it inherits at the fork: hand back what
            // making the archive took.
            ::malloc_trim(0);
            std::cout << "    (this program's own resident memory, the floor of every peak: " << bench::ResidentKiB()
                      << " KiB)" << std::endl;
            allOk = BenchArchive(self, dir, archive, settings.mRounds) && allOk;
            fs::remove(archive);
        }
    }
    std::cout << "ratio = our time / theirs (at most 1.0: as fast as they are); load average at the end "
              << LoadAverage() << "\n";
    return allOk ? 0 : 1;
}
