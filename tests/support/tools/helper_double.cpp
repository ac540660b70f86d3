// The install-helper double as a program, for tests that need it in another process (another uid),
// for the end-to-end tests and for scripts. See --help.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Xpc.h"
#include "support/HelperDouble.h"

namespace {

const char* const kUsage =
    "usage: helper_double WHERE [RULES] [OPTIONS]\n"
    "A stand-in for the privileged install helper: listens on a Unix-domain socket, answers\n"
    "the frames of the XPC layer and of the socket client, logs what it receives.\n"
    "\n"
    "WHERE (one of):\n"
    "  --socket PATH            listen on PATH\n"
    "  --xpc SERVICE            listen where the XPC layer looks for the mach service SERVICE\n"
    "                           (e.g. com.Velmora.InstallHelper): the folder of --xpc-dir, else\n"
    "                           $UPDATER_XPC_SOCKET_DIR, else /var/run/\n"
    "  --xpc-dir DIR            service folder for --xpc\n"
    "  --socket-service NAME    listen where the socket client looks for NAME (/tmp/Velmora.NAME)\n"
    "\n"
    "RULES (on the beginning of the message text; the longest matching prefix wins, among equal\n"
    "prefixes the first one not used up; an empty PREFIX matches everything):\n"
    "  --reply PREFIX=TEXT      answer TEXT, e.g. --reply GETVERSION=1.0.0 --reply INSTALL=ok\n"
    "  --no-reply PREFIX        never answer (the connection stays open)\n"
    "  --drop PREFIX            close the connection without answering\n"
    "  --empty-reply PREFIX     answer a frame without a \"message\" key\n"
    "  --times N                the rule just given serves N messages, then the next one applies\n"
    "  --delay PREFIX=MS        wait MS milliseconds before acting on messages of PREFIX\n"
    "  --notify-before PREFIX=TEXT  send notification TEXT before acting on messages of PREFIX\n"
    "  --default-reply TEXT     answer when no rule matches (default: \"unknown command\")\n"
    "  --default-no-reply       never answer when no rule matches\n"
    "  --silent                 accept every connection and then never read nor answer (a\n"
    "                           helper that hangs; rules do not apply)\n"
    "\n"
    "OPTIONS:\n"
    "  --service-name NAME      \"source\" of the frames it sends (default InstallHelper)\n"
    "  --log FILE               append one line per message received:\n"
    "                           source=<name> reply=<0|1> message=<text> (\\ as \\\\, line feed as \\n)\n"
    "  --uid UID                run as this user (and group GID, default the same number) before\n"
    "                           listening, e.g. 65534 to pose as a service that is not root\n"
    "  --gid GID\n"
    "  --daemon                 go to the background once listening; the starting process prints\n"
    "                           \"ready <path>\" and exits 0 (1 when the double could not start)\n"
    "  --pid-file FILE          write the pid of the serving process\n"
    "  --help                   this text\n"
    "\n"
    "Once listening it prints \"ready <path>\" on standard output. SIGTERM or SIGINT end it\n"
    "(status 0); the socket file is removed.\n"
    "\n"
    "A helper-install command that gets the job label appended as its last argument can start it\n"
    "by ending with --xpc, e.g.:\n"
    "  helper_double --daemon --xpc-dir DIR --reply GETVERSION=1.0.0 --reply INSTALL=ok --xpc\n";

bool SplitPair(const std::string& value, std::string& prefix, std::string& rest)
{
    std::size_t equal = value.find('=');
    if (equal == std::string::npos)
        return false;
    prefix = value.substr(0, equal);
    rest = value.substr(equal + 1);
    return true;
}

int Fail(const std::string& message)
{
    std::cerr << "helper_double: " << message << "\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    using testsupport::HelperDouble;

    std::string socketPath;
    std::string xpcService;
    std::string xpcDir;
    std::string socketService;
    std::string serviceName = "InstallHelper";
    std::string logFile;
    std::string pidFile;
    bool daemon = false;
    bool silent = false;
    long uid = -1;
    long gid = -1;
    std::vector<HelperDouble::Rule> rules;
    std::vector<std::pair<std::string, int>> delays;
    std::vector<std::pair<std::string, std::string>> notifications;
    HelperDouble::Rule defaultRule;
    defaultRule.mReply = "unknown command";

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& option = args[i];
        if (option == "--help" || option == "-h")
        {
            std::cout << kUsage;
            return 0;
        }
        if (option == "--daemon")
        {
            daemon = true;
            continue;
        }
        if (option == "--default-no-reply")
        {
            defaultRule.mAction = HelperDouble::Action::kNoReply;
            continue;
        }
        if (option == "--silent")
        {
            silent = true;
            continue;
        }
        if (i + 1 >= args.size())
            return Fail("missing value after " + option + "\n" + kUsage);
        const std::string value = args[++i];
        std::string prefix;
        std::string rest;
        HelperDouble::Rule rule;
        if (option == "--socket")
            socketPath = value;
        else if (option == "--xpc")
            xpcService = value;
        else if (option == "--xpc-dir")
            xpcDir = value;
        else if (option == "--socket-service")
            socketService = value;
        else if (option == "--service-name")
            serviceName = value;
        else if (option == "--log")
            logFile = value;
        else if (option == "--pid-file")
            pidFile = value;
        else if (option == "--uid")
            uid = std::strtol(value.c_str(), nullptr, 10);
        else if (option == "--gid")
            gid = std::strtol(value.c_str(), nullptr, 10);
        else if (option == "--default-reply")
        {
            defaultRule.mAction = HelperDouble::Action::kReply;
            defaultRule.mReply = value;
        }
        else if (option == "--reply")
        {
            if (!SplitPair(value, rule.mPrefix, rule.mReply))
                return Fail("--reply needs PREFIX=TEXT");
            rules.push_back(rule);
        }
        else if (option == "--no-reply" || option == "--drop" || option == "--empty-reply")
        {
            rule.mPrefix = value;
            rule.mAction = option == "--no-reply" ? HelperDouble::Action::kNoReply
                           : option == "--drop"   ? HelperDouble::Action::kDrop
                                                  : HelperDouble::Action::kReplyWithoutMessage;
            rules.push_back(rule);
        }
        else if (option == "--times")
        {
            if (rules.empty())
                return Fail("--times follows a rule");
            rules.back().mTimes = std::atoi(value.c_str());
        }
        else if (option == "--delay")
        {
            if (!SplitPair(value, prefix, rest))
                return Fail("--delay needs PREFIX=MS");
            delays.emplace_back(prefix, std::atoi(rest.c_str()));
        }
        else if (option == "--notify-before")
        {
            if (!SplitPair(value, prefix, rest))
                return Fail("--notify-before needs PREFIX=TEXT");
            notifications.emplace_back(prefix, rest);
        }
        else
            return Fail("unknown option " + option + "\n" + kUsage);
    }

    if (!xpcDir.empty())
        Velmora::Platform::Xpc::SetServiceSocketFolder(xpcDir);
    if (!xpcService.empty())
        socketPath = HelperDouble::XpcSocketPath(xpcService);
    else if (!socketService.empty())
        socketPath = HelperDouble::SocketClientPath(socketService);
    if (socketPath.empty())
        return Fail(std::string("no socket given\n") + kUsage);

    auto applyModifiers = [&](HelperDouble::Rule& rule) {
        for (const auto& delay : delays)
            if (delay.first == rule.mPrefix)
                rule.mDelayMs = delay.second;
        for (const auto& notification : notifications)
            if (notification.first == rule.mPrefix)
                rule.mNotifications.push_back(notification.second);
    };
    for (auto& rule : rules)
        applyModifiers(rule);
    // Delays and notifications for prefixes without a rule of their own answer like the default.
    for (const auto& delay : delays)
    {
        bool known = false;
        for (const auto& rule : rules)
            known = known || rule.mPrefix == delay.first;
        if (!known)
        {
            HelperDouble::Rule rule = defaultRule;
            rule.mPrefix = delay.first;
            rule.mTimes = -1;
            applyModifiers(rule);
            rules.push_back(rule);
        }
    }
    for (const auto& notification : notifications)
    {
        bool known = false;
        for (const auto& rule : rules)
            known = known || rule.mPrefix == notification.first;
        if (!known)
        {
            HelperDouble::Rule rule = defaultRule;
            rule.mPrefix = notification.first;
            rule.mTimes = -1;
            applyModifiers(rule);
            rules.push_back(rule);
        }
    }

    // The starting process waits for the background one to listen.
    int readyPipe[2] = {-1, -1};
    if (daemon)
    {
        if (::pipe(readyPipe) != 0)
            return Fail("pipe failed");
        pid_t child = ::fork();
        if (child < 0)
            return Fail("fork failed");
        if (child > 0)
        {
            ::close(readyPipe[1]);
            std::string report;
            char chunk[512];
            ssize_t n = 0;
            while ((n = ::read(readyPipe[0], chunk, sizeof(chunk))) > 0)
                report.append(chunk, static_cast<std::size_t>(n));
            if (report.compare(0, 5, "ready") != 0)
            {
                std::cerr << "helper_double: " << (report.empty() ? std::string("did not start") : report) << "\n";
                return 1;
            }
            std::cout << report << std::flush;
            return 0;
        }
        ::close(readyPipe[0]);
        ::setsid();
        // Nothing keeps the caller's output open (a script reading it would wait for ever).
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0)
        {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (null > STDERR_FILENO)
                ::close(null);
        }
    }
    auto report = [&](const std::string& text) {
        if (daemon)
        {
            ssize_t ignored = ::write(readyPipe[1], text.data(), text.size());
            (void)ignored;
            ::close(readyPipe[1]);
        }
        else
        {
            std::cout << text << std::flush;
        }
    };

    HelperDouble helper(socketPath);
    helper.SetServiceName(serviceName);
    helper.SetSilent(silent);
    helper.SetDefaultRule(defaultRule);
    for (const auto& rule : rules)
        helper.AddRule(rule);
    if (!logFile.empty() && !helper.SetLogFile(logFile))
    {
        report(std::string("cannot open log file ") + logFile + "\n");
        return 2;
    }

    if (uid >= 0)
    {
        gid_t group = static_cast<gid_t>(gid >= 0 ? gid : uid);
        if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)
        {
            report(std::string("cannot switch to uid ") + std::to_string(uid) + ": " + std::strerror(errno) + "\n");
            return 2;
        }
    }

    // Signals are taken by sigwait below, so the serving threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::string error;
    if (!helper.Start(&error))
    {
        report(error + "\n");
        return 2;
    }
    if (!pidFile.empty())
    {
        if (FILE* file = std::fopen(pidFile.c_str(), "w"))
        {
            std::fprintf(file, "%ld\n", static_cast<long>(::getpid()));
            std::fclose(file);
        }
    }
    report("ready " + socketPath + "\n");

    int received = 0;
    sigwait(&signals, &received);
    helper.Stop();
    if (!pidFile.empty())
        ::unlink(pidFile.c_str());
    return 0;
}
