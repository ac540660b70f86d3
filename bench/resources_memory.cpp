// Peak resident memory of one resources request for the worst answers the limits let through.
// Each request runs in a child process of its own (this program again, with --child), so its
// peak is its own: it reports the high-water mark of its own process image (VmHWM).
//
// Usage: bench_resources_memory            the table, with the limits in force and with the
//                                          former ones (16 MiB, no value count) for comparison

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include "BenchTools.h"
#include "support/TestServer.h"
#include "updatemanager/src/download/HttpClient.h"
#include "updatemanager/src/UpdateManager.h"

using namespace Velmora::UpdateManager;

namespace {

int RunChild(const std::string& inUrl, std::int64_t inMaxBytes, std::int64_t inMaxValues)
{
    ResourcesLimits limits;
    limits.mMaxBytes = inMaxBytes;
    limits.mMaxValues = inMaxValues;
    HttpClient client;
    boost::property_tree::ptree tree;
    const bool parsed = RequestResources(client, inUrl, tree, RequestHeaders(), limits);
    // The peak of this process image alone (what the parent held before the exec is not in it).
    std::ifstream status("/proc/self/status");
    std::string line;
    long peakKiB = -1;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmHWM:") == 0)
            peakKiB = std::atol(line.c_str() + 6);
    }
    std::printf("%s %ld\n", parsed ? "parsed" : "refused", peakKiB);
    return 0;
}

// Runs the child and answers its line ("parsed 12345"), empty when it failed.
std::string RunChildProcess(const std::vector<std::string>& inCommand, double& outSeconds)
{
    std::string command;
    for (const std::string& part : inCommand)
        command += "'" + part + "' ";
    const auto started = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::string();
    char buffer[256] = {};
    const bool read = std::fgets(buffer, sizeof(buffer), pipe) != nullptr;
    const int status = ::pclose(pipe);
    outSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return read && status == 0 ? std::string(buffer) : std::string();
}

// Values joined by "," until the text would pass inBytes or inCount values are written.
std::string Repeat(const std::string& inValue, std::size_t inBytes, std::size_t inCount)
{
    std::string text;
    text.reserve(inBytes);
    for (std::size_t i = 0; i < inCount && text.size() + inValue.size() + 1 <= inBytes; ++i)
        text += (i == 0 ? "" : ",") + inValue;
    return text;
}

// An answer of about inBytes: one description, then inValue repeated (at most inCount times),
// then padding in one long string up to inBytes.
std::string Answer(const std::string& inValue, std::size_t inBytes, std::size_t inCount)
{
    const std::string head = R"({"resources":[{"product_sku":"ABC","permalink":"http://h/a.zip","version":"2.0",)"
                             R"("resources_site_link":"s"}],"pad":[)";
    std::string body = head + Repeat(inValue, inBytes - head.size() - 16, inCount) + "],\"fill\":\"";
    if (body.size() + 2 < inBytes)
        body += std::string(inBytes - body.size() - 2, 'x');
    return body + "\"}";
}

std::string Nested(int inDepth)
{
    return std::string(static_cast<std::size_t>(inDepth), '[') + std::string(static_cast<std::size_t>(inDepth), ']');
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--child")
        return RunChild(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));

    const std::int64_t unlimited = std::numeric_limits<std::int64_t>::max();
    const std::int64_t formerBytes = 16 * 1024 * 1024;
    const std::size_t bytes = static_cast<std::size_t>(ResourcesLimits::kMaxBytes);
    // Values the head of every answer already holds (keys included), and a margin.
    const std::size_t count = static_cast<std::size_t>(ResourcesLimits::kMaxValues) - 20;

    struct Shape
    {
        std::string mName;
        std::string mValue;
    };
    const std::vector<Shape> shapes = {
        {"empty objects", "{}"},
        {"empty arrays", "[]"},
        {"one-character strings", "\"a\""},
        {"one-digit numbers", "1"},
        {"nesting 62 deep (64 with the answer's own)", Nested(62)},
    };

    testsupport::TestServer server;
    struct Row
    {
        std::string mName;
        std::string mPath;
        std::size_t mSize;
        std::int64_t mMaxBytes;
        std::int64_t mMaxValues;
    };
    std::vector<Row> rows;
    const std::string normal = R"({"resources":[{"product_sku":"ABC","permalink":"http://h/a.zip","version":"2.0",)"
                               R"("resources_site_link":"s","checksum":"0123456789abcdef0123456789abcdef"}]})";
    server.AddJson("/normal", normal);
    rows.push_back(
        {"normal answer", "/normal", normal.size(), ResourcesLimits::kMaxBytes, ResourcesLimits::kMaxValues});
    for (std::size_t i = 0; i < shapes.size(); ++i)
    {
        // In force: as many values as the count lets through, padded to the body limit.
        const std::string now = Answer(shapes[i].mValue, bytes, count / (shapes[i].mValue == Nested(62) ? 62 : 1));
        server.AddJson("/now" + std::to_string(i), now);
        rows.push_back({shapes[i].mName + " (limits in force)", "/now" + std::to_string(i), now.size(),
                        ResourcesLimits::kMaxBytes, ResourcesLimits::kMaxValues});
        // Former limits: the whole 16 MiB of them.
        const std::string former = Answer(shapes[i].mValue, static_cast<std::size_t>(formerBytes) - 64,
                                          std::numeric_limits<std::size_t>::max());
        server.AddJson("/former" + std::to_string(i), former);
        rows.push_back({shapes[i].mName + " (former limits)", "/former" + std::to_string(i), former.size(), formerBytes,
                        unlimited});
    }

    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';

    std::printf("load average: %s\n", bench::LoadAverage().c_str());
    std::printf("%-44s %10s %8s %12s %8s\n", "answer", "bytes", "outcome", "peak MiB", "seconds");
    for (const Row& row : rows)
    {
        double seconds = 0;
        const std::string answer = RunChildProcess(
            {self, "--child", server.Url(row.mPath), std::to_string(row.mMaxBytes), std::to_string(row.mMaxValues)},
            seconds);
        char outcome[16] = "failed";
        long peakKiB = -1;
        std::sscanf(answer.c_str(), "%15s %ld", outcome, &peakKiB);
        std::printf("%-44s %10zu %8s %12.1f %8.2f\n", row.mName.c_str(), row.mSize, outcome, peakKiB / 1024.0, seconds);
        std::fflush(stdout);
    }
    return 0;
}
