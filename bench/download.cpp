// Download throughput and memory: BackgroundDownloader (MD5 check included) against curl plus
// md5sum, both fetching the same file from the loopback test server.
//
//   bench_download [--tls] [--sizes MiB,MiB...]     default sizes: 64,1024
//
// Each of our downloads runs in a child process (this program with --client), so that its peak
// resident memory is its own and not the server's or the other size's.

#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/SSLContextInitializer.h"

#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestServer.h"

#include <boost/filesystem.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using Velmora::UpdateManager::BackgroundDownloader;

namespace {

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void WriteFile(const std::string& path, std::int64_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::int64_t written = 0; written < size;)
    {
        for (auto& word : block)
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const std::int64_t piece = std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), piece);
        written += piece;
    }
}

int RunClient(int argc, char** argv)
{
    // --client URL DEST MD5 SIZE [CA]
    if (argc < 6)
        return 2;
    if (argc >= 7)
        ::setenv("SSL_CERT_FILE", argv[6], 1);
    Poco::Velmora::SSLContextInitializer tls;
    BackgroundDownloader downloader;
    downloader.StartDownload(BackgroundDownloader::Data(argv[2], argv[3], argv[4], std::stoll(argv[5]), 0, "bench"), true);
    downloader.mFuture.wait();
    const int status = downloader.mStatus.load();
    return status == 4 ? 0 : 10 + status;
}

struct Run
{
    double mSeconds = 0;
    long mPeakKiB = 0;
    bool mOk = false;
};

Run RunOurs(const std::string& self, const std::vector<std::string>& args)
{
    Run run;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0)
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(self.c_str()));
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    run.mSeconds = Seconds(std::chrono::steady_clock::now() - started);
    run.mPeakKiB = usage.ru_maxrss;
    run.mOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

Run RunCurl(const std::string& url, const std::string& dest, const std::string& md5, const std::string& ca)
{
    Run run;
    const std::string command = "curl -s -f " + (ca.empty() ? std::string() : "--cacert '" + ca + "' ") + "-o '" + dest +
                                "' '" + url + "' && md5sum '" + dest + "' > '" + dest + ".md5'";
    const auto started = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    run.mSeconds = Seconds(std::chrono::steady_clock::now() - started);
    std::ifstream in(dest + ".md5");
    std::string sum;
    in >> sum;
    run.mOk = rc == 0 && sum == md5;
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--client")
        return RunClient(argc, argv);

    bool tls = false;
    std::vector<std::int64_t> sizesMiB{64, 1024};
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--tls")
            tls = true;
        else if (arg == "--sizes" && i + 1 < argc)
        {
            sizesMiB.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                sizesMiB.push_back(std::stoll(item));
        }
        else
        {
            std::cout << "Usage: bench_download [--tls] [--sizes MiB,MiB...]\n";
            return arg == "--help" ? 0 : 2;
        }
    }

    const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
    testsupport::TempDir dir("bench-download");
    std::unique_ptr<testsupport::TestServer> server = testsupport::MakeTestServer(tls);
    std::string ca;
    if (tls)
        ca = testsupport::TestCA::Trusted().CertificatePath();

    std::cout << "Loopback " << (tls ? "HTTPS" : "HTTP") << " download, end to end (transfer + MD5)\n";
    std::cout << std::left << std::setw(10) << "size" << std::setw(14) << "ours (s)" << std::setw(14) << "curl+md5 (s)"
              << std::setw(12) << "ratio" << std::setw(14) << "ours MB/s" << std::setw(14) << "curl MB/s"
              << "peak RSS ours" << "\n";
    bool allOk = true;
    for (std::int64_t mib : sizesMiB)
    {
        const std::int64_t size = mib * 1024 * 1024;
        const std::string source = dir.File("source-" + std::to_string(mib));
        WriteFile(source, size);
        const std::string md5 = Velmora::UpdateManager::ComputeFileChecksum(source);
        const std::string path = "/file-" + std::to_string(mib) + ".bin";
        server->AddFile(path, source);
        const std::string url = server->Url(path);

        std::vector<std::string> args{"--client", url, dir.File("ours-" + std::to_string(mib)), md5, std::to_string(size)};
        if (!ca.empty())
            args.push_back(ca);
        const Run ours = RunOurs(self, args);
        boost::filesystem::remove(dir.File("ours-" + std::to_string(mib)));
        const Run curl = RunCurl(url, dir.File("curl-" + std::to_string(mib)), md5, ca);
        boost::filesystem::remove(dir.File("curl-" + std::to_string(mib)));
        boost::filesystem::remove(source);

        const double mb = static_cast<double>(size) / 1e6;
        std::cout << std::left << std::setw(10) << (std::to_string(mib) + " MiB") << std::setw(14) << std::fixed
                  << std::setprecision(3) << ours.mSeconds << std::setw(14) << curl.mSeconds << std::setw(12)
                  << std::setprecision(2) << (curl.mSeconds / ours.mSeconds) << std::setw(14) << std::setprecision(0)
                  << (mb / ours.mSeconds) << std::setw(14) << (mb / curl.mSeconds) << ours.mPeakKiB << " KiB"
                  << (ours.mOk ? "" : "  [ours FAILED]") << (curl.mOk ? "" : "  [curl FAILED]") << "\n";
        allOk = allOk && ours.mOk && curl.mOk;
    }
    std::cout << "ratio = curl time / our time (1.0: as fast as curl; aim: at least 0.8)\n";
    return allOk ? 0 : 1;
}
