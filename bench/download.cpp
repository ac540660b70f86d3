// Download throughput and memory: BackgroundDownloader (its size and MD5 check included) against
// curl followed by md5sum, and against `curl | md5sum` (hashing while receiving, writing nothing),
// all fetching the same file from the same loopback test server.
//
//   bench_download [--http | --tls] [--sizes MiB,MiB...] [--rounds N]
//
// Defaults: HTTP then HTTPS, 64 and 1024 MiB, 5 rounds. In each round the three runs take turns
// going first, so that a load that comes and goes weighs on all of them; the medians give the
// ratios (reference time / our time: 1.0 is as fast as the reference, more is faster).
// Each of our downloads runs in a child process (this program with --client), so that its peak
// resident memory is its own and not the server's or the previous size's.

#include "updatemanager/src/download/BackgroundDownloader.h"
#include "updatemanager/src/download/FileChecks.h"
#include "updatemanager/src/download/SSLContextInitializer.h"

#include "support/RandomBytes.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestServer.h"

#include "BenchTools.h"

#include <boost/filesystem.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using Velmora::UpdateManager::BackgroundDownloader;

using bench::LoadAverage;
using bench::Median;
using bench::Run;
using bench::RunProcess;

namespace {

int RunClient(int argc, char** argv)
{
    // --client URL DEST MD5 SIZE [CA]
    if (argc < 6)
        return 2;
    if (argc >= 7)
        ::setenv("SSL_CERT_FILE", argv[6], 1);
    Poco::Velmora::SSLContextInitializer tls;
    BackgroundDownloader downloader;
    downloader.StartDownload(BackgroundDownloader::Data(argv[2], argv[3], argv[4], std::stoll(argv[5]), 0, "bench"),
                             true);
    downloader.mFuture.wait();
    const int status = downloader.mStatus.load();
    return status == Velmora::UpdateManager::kDownloadComplete ? 0 : 10 + status;
}

Run RunShell(const std::string& script)
{
    return RunProcess({"/bin/bash", "-c", script});
}

std::string ReadWord(const std::string& path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

struct Contender
{
    Contender(std::string name, std::function<Run()> run) : mName(std::move(name)), mRun(std::move(run)) {}

    std::string mName;
    std::function<Run()> mRun;
    std::vector<double> mSeconds;
    long mPeakKiB = 0;
    bool mOk = true;
};

// One file served for the contenders, and where they put what they fetch.
struct Fetch
{
    std::string mUrl;
    std::string mMd5;
    std::int64_t mSize = 0;
    std::string mCa;     // the CA to trust over HTTPS; empty over HTTP
    std::string mOurs;   // our download
    std::string mCurled; // curl's download
    std::string mSum;    // md5sum's output
};

// Ours (in a child process), curl then md5sum, and curl piped into md5sum.
std::vector<Contender> MakeContenders(const std::string& self, const Fetch& fetch)
{
    const std::string curlCa = fetch.mCa.empty() ? std::string() : "--cacert '" + fetch.mCa + "' ";
    std::vector<Contender> contenders;
    contenders.push_back({"ours", [self, fetch] {
                              std::vector<std::string> args{self,        "--client", fetch.mUrl,
                                                            fetch.mOurs, fetch.mMd5, std::to_string(fetch.mSize)};
                              if (!fetch.mCa.empty())
                                  args.push_back(fetch.mCa);
                              Run run = RunProcess(args);
                              boost::filesystem::remove(fetch.mOurs);
                              return run;
                          }});
    contenders.push_back({"curl + md5sum", [fetch, curlCa] {
                              Run run = RunShell("curl -s -f " + curlCa + "-o '" + fetch.mCurled + "' '" + fetch.mUrl +
                                                 "' && md5sum '" + fetch.mCurled + "' > '" + fetch.mSum + "'");
                              run.mOk = run.mOk && ReadWord(fetch.mSum) == fetch.mMd5;
                              boost::filesystem::remove(fetch.mCurled);
                              return run;
                          }});
    contenders.push_back({"curl | md5sum", [fetch, curlCa] {
                              Run run = RunShell("set -o pipefail; curl -s -f " + curlCa + "'" + fetch.mUrl +
                                                 "' | md5sum > '" + fetch.mSum + "'");
                              run.mOk = run.mOk && ReadWord(fetch.mSum) == fetch.mMd5;
                              return run;
                          }});
    return contenders;
}

// The rounds, each contender going first in turn, printed as they end.
void RunRounds(std::vector<Contender>& contenders, int rounds)
{
    std::cout << "    " << std::left << std::setw(7) << "round";
    for (const auto& c : contenders)
        std::cout << std::setw(16) << (c.mName + " s");
    std::cout << "load\n";
    for (int round = 0; round < rounds; ++round)
    {
        std::vector<double> seconds(contenders.size());
        for (std::size_t k = 0; k < contenders.size(); ++k)
        {
            const std::size_t which = (k + static_cast<std::size_t>(round)) % contenders.size();
            Contender& c = contenders[which];
            const Run run = c.mRun();
            seconds[which] = run.mSeconds;
            c.mSeconds.push_back(run.mSeconds);
            if (which == 0)
                c.mPeakKiB = std::max(c.mPeakKiB, run.mPeakKiB);
            c.mOk = c.mOk && run.mOk;
        }
        std::cout << "    " << std::setw(7) << (round + 1) << std::fixed << std::setprecision(3);
        for (double s : seconds)
            std::cout << std::setw(16) << s;
        std::cout << LoadAverage() << "\n";
    }
}

// The medians, throughputs and ratios of one size; false when a contender failed.
bool PrintSummary(const std::vector<Contender>& contenders, bool tls, std::int64_t mib, std::int64_t size)
{
    const double oursMedian = Median(contenders[0].mSeconds);
    const double curlMedian = Median(contenders[1].mSeconds);
    const double pipeMedian = Median(contenders[2].mSeconds);
    const double mb = static_cast<double>(size) / 1e6;
    std::cout << "    " << std::setw(7) << "median" << std::setw(16) << oursMedian << std::setw(16) << curlMedian
              << std::setw(16) << pipeMedian << "\n";
    std::cout << "    " << (tls ? "HTTPS " : "HTTP ") << mib << " MiB: ours " << std::setprecision(0)
              << (mb / oursMedian) << " MB/s, curl + md5sum " << (mb / curlMedian) << " MB/s, curl | md5sum "
              << (mb / pipeMedian) << " MB/s; ratio to curl + md5sum " << std::setprecision(2)
              << (curlMedian / oursMedian) << ", to curl | md5sum " << (pipeMedian / oursMedian) << "; our peak RSS "
              << contenders[0].mPeakKiB << " KiB";
    bool allOk = true;
    for (const auto& c : contenders)
    {
        if (!c.mOk)
            std::cout << "  [" << c.mName << " FAILED]";
        allOk = allOk && c.mOk;
    }
    std::cout << "\n";
    return allOk;
}

bool BenchOneProtocol(const std::string& self, bool tls, const std::vector<std::int64_t>& sizesMiB, int rounds)
{
    testsupport::TempDir dir("bench-download");
    std::unique_ptr<testsupport::TestServer> server = testsupport::MakeTestServer(tls);
    const std::string ca = tls ? testsupport::TestCA::Trusted().CertificatePath() : std::string();
    std::cout << "\nLoopback " << (tls ? "HTTPS" : "HTTP") << " download with its MD5, " << rounds
              << " rounds alternated (load average " << LoadAverage() << ")\n";
    bool allOk = true;
    for (std::int64_t mib : sizesMiB)
    {
        Fetch fetch;
        fetch.mSize = mib * 1024 * 1024;
        const std::string source = dir.File("source-" + std::to_string(mib));
        testsupport::WriteRandomFile(source, fetch.mSize);
        fetch.mMd5 = Velmora::UpdateManager::ComputeFileChecksum(source);
        const std::string path = "/file-" + std::to_string(mib) + ".bin";
        server->AddFile(path, source);
        fetch.mUrl = server->Url(path);
        fetch.mCa = ca;
        fetch.mOurs = dir.File("ours-" + std::to_string(mib));
        fetch.mCurled = dir.File("curl-" + std::to_string(mib));
        fetch.mSum = dir.File("sum-" + std::to_string(mib));

        std::vector<Contender> contenders = MakeContenders(self, fetch);
        std::cout << "  " << mib << " MiB\n";
        RunRounds(contenders, rounds);
        allOk = PrintSummary(contenders, tls, mib, fetch.mSize) && allOk;
        boost::filesystem::remove(source);
        boost::filesystem::remove(fetch.mSum);
    }
    return allOk;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--client")
        return RunClient(argc, argv);

    std::vector<bool> protocols{false, true};
    std::vector<std::int64_t> sizesMiB{64, 1024};
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--tls")
            protocols = {true};
        else if (arg == "--http")
            protocols = {false};
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--sizes" && i + 1 < argc)
        {
            sizesMiB.clear();
            for (const std::string& item : bench::SplitList(argv[++i]))
                sizesMiB.push_back(std::stoll(item));
        }
        else
        {
            std::cout << "Usage: bench_download [--http | --tls] [--sizes MiB,MiB...] [--rounds N]\n";
            return arg == "--help" ? 0 : 2;
        }
    }

    const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
    bool allOk = true;
    for (bool tls : protocols)
        allOk = BenchOneProtocol(self, tls, sizesMiB, rounds) && allOk;
    std::cout << "\nratio = reference time / our time (1.0: as fast as the reference; more: faster)\n";
    return allOk ? 0 : 1;
}
