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
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

using bench::LoadAverage;
using bench::Median;
using bench::Run;
using bench::RunProcess;

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--client")
    {
        Velmora::UpdateManager::Installer installer;
        installer.SetUnzipFolder(argv[3]);
        return Velmora::UpdateManager::UnzipInstaller(installer, argv[2]) ? 0 : 1;
    }

    std::vector<std::int64_t> sizesMiB{1024};
    std::vector<std::string> kinds{"stored", "deflated"};
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::stoi(argv[++i]));
        else if ((arg == "--sizes" || arg == "--kinds") && i + 1 < argc)
        {
            std::stringstream list(argv[++i]);
            if (arg == "--sizes")
                sizesMiB.clear();
            else
                kinds.clear();
            for (std::string item; std::getline(list, item, ',');)
                if (arg == "--sizes")
                    sizesMiB.push_back(std::stoll(item));
                else
                    kinds.push_back(item);
        }
        else
        {
            std::cout << "Usage: bench_unpack [--sizes MiB,MiB...] [--rounds N] [--kinds stored,deflated]\n";
            return arg == "--help" ? 0 : 2;
        }
    }

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    testsupport::TempDir dir("bench-unpack");
    bool allOk = true;
    std::cout << "UnzipInstaller against unzip -q, " << rounds << " rounds alternated (load average " << LoadAverage()
              << ")\n";
    for (std::int64_t mib : sizesMiB)
    {
        for (const std::string& kind : kinds)
        {
            const bool deflated = kind == "deflated";
            const std::string stage = dir.File("stage");
            fs::create_directories(stage + "/Bench Product/Contents");
            testsupport::WriteRandomFile(stage + "/Bench Product/Contents/payload.bin", mib * 1024 * 1024, 0, deflated);
            testsupport::WriteRandomFile(stage + "/Bench Product/Contents/Info.bin", 4096, 1, deflated);
            const std::string archive = dir.File("bench-" + kind + ".zip");
            testsupport::ZipToolOptions level;
            level.mLevel = deflated ? 6 : 0;
            try
            {
                testsupport::ZipMembers(stage, archive, {"Bench Product"}, level);
            }
            catch (const std::exception&)
            {
                std::cout << "zip failed\n";
                return 1;
            }
            fs::remove_all(stage);

            const std::string ours = dir.File("ours");
            const std::string theirs = dir.File("unzip");
            std::vector<double> oursSeconds, unzipSeconds;
            long oursPeak = 0, unzipPeak = 0;
            bool same = true, ok = true;
            std::cout << "  " << mib << " MiB " << kind << " (archive " << fs::file_size(archive) / 1048576
                      << " MiB)\n    " << std::left << std::setw(7) << "round" << std::setw(12) << "ours s"
                      << std::setw(12) << "unzip s" << std::setw(8) << "ratio"
                      << "load\n";
            for (int round = 0; round < rounds; ++round)
            {
                Run runs[2];
                for (int k = 0; k < 2; ++k)
                {
                    const int which = (k + round) % 2;
                    fs::remove_all(which == 0 ? ours : theirs);
                    fs::create_directories(which == 0 ? ours : theirs);
                    runs[which] = which == 0 ? RunProcess({self, "--client", archive, ours})
                                             : RunProcess({"/usr/bin/unzip", "-q", "-o", archive, "-d", theirs});
                }
                if (round == 0)
                    same = std::system(("diff -r -q " + Velmora::Platform::ShellQuote(ours) + " " +
                                        Velmora::Platform::ShellQuote(theirs) + " >/dev/null")
                                           .c_str()) == 0;
                fs::remove_all(ours);
                fs::remove_all(theirs);
                oursSeconds.push_back(runs[0].mSeconds);
                unzipSeconds.push_back(runs[1].mSeconds);
                oursPeak = std::max(oursPeak, runs[0].mPeakKiB);
                unzipPeak = std::max(unzipPeak, runs[1].mPeakKiB);
                ok = ok && runs[0].mOk && runs[1].mOk;
                std::cout << "    " << std::setw(7) << (round + 1) << std::fixed << std::setprecision(3)
                          << std::setw(12) << runs[0].mSeconds << std::setw(12) << runs[1].mSeconds
                          << std::setprecision(2) << std::setw(8) << runs[0].mSeconds / runs[1].mSeconds
                          << LoadAverage() << "\n";
            }
            const double o = Median(oursSeconds), u = Median(unzipSeconds);
            std::cout << std::setprecision(3) << "    median ours " << o << " s, unzip " << u << " s; ratio "
                      << std::setprecision(2) << o / u << "; peak RSS ours " << oursPeak << " KiB, unzip " << unzipPeak
                      << " KiB; output " << (same ? "identical to unzip's" : "DIFFERS from unzip's")
                      << (ok ? "" : "  [FAILED]") << "\n";
            allOk = allOk && ok && same;
            fs::remove(archive);
        }
    }
    std::cout << "ratio = our time / unzip's time (at most 1.0: as fast as unzip)\n";
    return allOk ? 0 : 1;
}
