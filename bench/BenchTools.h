#pragma once

// Helpers shared by the benchmark programs.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct Run
{
    double mSeconds = 0;
    long mPeakKiB = 0;
    bool mOk = false;
};

// Runs the program with its arguments and waits for it; its peak resident memory is that of the
// largest of it and the children it waited for.
inline Run RunProcess(const std::vector<std::string>& command)
{
    Run run;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0)
    {
        std::vector<char*> argv;
        for (const auto& arg : command)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage
    {};
    wait4(pid, &status, 0, &usage);
    run.mSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.mPeakKiB = usage.ru_maxrss;
    run.mOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// This process's resident memory now, in KiB (0 when unknown).
inline long ResidentKiB()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return 0;
}

// The three load averages of /proc/loadavg, as one text.
inline std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The items of a comma-separated list ("64,1024").
inline std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        items.push_back(item);
    return items;
}

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

} // namespace bench
