// Watches a folder (and the folders made below it) and prints one line per file event, so that a
// script can tell when a program created, wrote, read and removed its files:
//
//   bench_phases FOLDER        runs until SIGTERM or SIGINT
//
// Each line: seconds since the epoch (wall clock, like `date +%s.%N`), the event
// (create, open, close-write, close-read, delete) and the path relative to FOLDER.
// The first line, "ready", is printed once the watch is in place.

#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

namespace {

volatile std::sig_atomic_t gStop = 0;

void OnSignal(int)
{
    gStop = 1;
}

void Print(const char* event, const std::string& path)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("%lld.%09ld %s %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec, event, path.c_str());
    std::fflush(stdout);
}

const uint32_t kMask = IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE;

void StopOnSignals()
{
    struct sigaction action
    {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Prints one event; a folder made below the watched ones is watched too.
// folders: watch descriptor -> path relative to the top folder ("" for it).
void HandleEvent(int fd, const std::string& top, const inotify_event& event, std::map<int, std::string>& folders)
{
    if (event.len == 0)
        return; // an event on a watched folder itself
    const std::string& folder = folders[event.wd];
    const std::string path = folder.empty() ? std::string(event.name) : folder + "/" + event.name;
    if (event.mask & IN_CREATE)
    {
        Print("create", path);
        if (event.mask & IN_ISDIR)
        {
            const int watch = inotify_add_watch(fd, (top + "/" + path).c_str(), kMask);
            if (watch >= 0)
                folders[watch] = path;
        }
    }
    if (event.mask & IN_ISDIR)
        return; // opens and closes of folders (listings) say nothing of the files
    if (event.mask & IN_OPEN)
        Print("open", path);
    if (event.mask & IN_CLOSE_WRITE)
        Print("close-write", path);
    if (event.mask & IN_CLOSE_NOWRITE)
        Print("close-read", path);
    if (event.mask & IN_DELETE)
        Print("delete", path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "Usage: bench_phases FOLDER\n");
        return 2;
    }
    StopOnSignals();

    const int fd = inotify_init();
    if (fd < 0)
    {
        std::perror("inotify_init");
        return 1;
    }
    std::map<int, std::string> folders;
    const std::string top = argv[1];
    const int topWatch = inotify_add_watch(fd, top.c_str(), kMask);
    if (topWatch < 0)
    {
        std::perror("inotify_add_watch");
        return 1;
    }
    folders[topWatch] = "";
    Print("ready", ".");

    alignas(inotify_event) char buffer[64 * 1024];
    while (!gStop)
    {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            continue; // EINTR from the stop signal
        for (ssize_t at = 0; at < got;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            HandleEvent(fd, top, *event, folders);
        }
    }
    close(fd);
    return 0;
}
