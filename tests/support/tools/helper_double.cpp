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

#include "platform/UnixSocket.h"
#include "platform/Xpc.h"
#include "support/HelperDouble.h"

namespace {

// Printed on standard output for --help with status 0, and appended to the error for an unknown
// option, for a missing value and for a missing socket.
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

// Splits at the first '=' only, so the text may hold more: "INSTALL=a=b" gives prefix "INSTALL"
// and rest "a=b", and "=x" gives an empty prefix. Without any '=' it returns false and leaves both
// outputs untouched.
bool SplitPair(const std::string& value, std::string& prefix, std::string& rest)
{
    std::size_t equal = value.find('=');
    if (equal == std::string::npos)
        return false;
    prefix = value.substr(0, equal);
    rest = value.substr(equal + 1);
    return true;
}

// Prints to standard error and returns 2, so a caller can return its result straight away as the
// exit status.
int Fail(const std::string& message)
{
    std::cerr << "helper_double: " << message << "\n";
    return 2;
}

using testsupport::HelperDouble;

// Exit status of a step that lets the program go on.
constexpr int kGoOn = -1;

// Filled by ParseOptions. Delays and notifications are kept apart from the rules until
// ApplyModifiers folds them in, because a --delay or --notify-before may come before or after the
// rule of its prefix.
struct Options
{
    std::string socketPath;
    std::string xpcService;
    std::string xpcDir;
    std::string socketService;
    std::string serviceName = "InstallHelper";
    std::string logFile;
    std::string pidFile;
    bool daemon = false;
    bool silent = false;
    // -1 means no switch of user; a gid of -1 means the group with the uid's number (see
    // SwitchUser).
    long uid = -1;
    long gid = -1;
    std::vector<HelperDouble::Rule> rules;
    // Prefix and milliseconds, in command-line order; ApplyModifiersTo lets the last one of a
    // prefix win.
    std::vector<std::pair<std::string, int>> delays;
    std::vector<std::pair<std::string, std::string>> notifications;
    // Used when no rule matches. --default-reply and --default-no-reply both set its action, so
    // the later of the two decides it. --default-no-reply keeps the reply text.
    HelperDouble::Rule defaultRule;

    Options() { defaultRule.mReply = "unknown command"; }
};

// An option without value; false when it is not one.
bool ParseFlag(const std::string& option, Options& options)
{
    // Flags are checked before any value is taken, so they may stand between other options without
    // consuming the next argument.
    if (option == "--daemon")
        options.daemon = true;
    else if (option == "--default-no-reply")
        options.defaultRule.mAction = HelperDouble::Action::kNoReply;
    else if (option == "--silent")
        options.silent = true;
    else
        return false;
    return true;
}

// An option that sets a text or a number; false when it is not one.
bool ParseSetting(const std::string& option, const std::string& value, Options& options)
{
    // Maps each text option to its field through a pointer to member. A repeated option overwrites
    // the earlier value.
    const std::pair<const char*, std::string Options::*> texts[] = {
        {"--socket", &Options::socketPath},        {"--xpc", &Options::xpcService},
        {"--xpc-dir", &Options::xpcDir},           {"--socket-service", &Options::socketService},
        {"--service-name", &Options::serviceName}, {"--log", &Options::logFile},
        {"--pid-file", &Options::pidFile},
    };
    for (const auto& text : texts)
    {
        if (option == text.first)
        {
            options.*text.second = value;
            return true;
        }
    }
    // A negative uid leaves the user unchanged in SwitchUser.
    if (option == "--uid")
        options.uid = std::strtol(value.c_str(), nullptr, 10);
    else if (option == "--gid")
        options.gid = std::strtol(value.c_str(), nullptr, 10);
    else
        return false;
    return true;
}

// A rule option: kGoOn, or the exit status of a mistake.
int ParseRule(const std::string& option, const std::string& value, Options& options)
{
    // prefix and rest serve only --delay and --notify-before. rule is filled by --reply and the
    // no-answer kinds and appended in command-line order, which the usage text's tie-break among
    // equal prefixes refers to.
    std::string prefix;
    std::string rest;
    HelperDouble::Rule rule;
    if (option == "--default-reply")
    {
        // Setting kReply here also undoes an earlier --default-no-reply.
        options.defaultRule.mAction = HelperDouble::Action::kReply;
        options.defaultRule.mReply = value;
    }
    else if (option == "--reply")
    {
        if (!SplitPair(value, rule.mPrefix, rule.mReply))
            return Fail("--reply needs PREFIX=TEXT");
        options.rules.push_back(rule);
    }
    else if (option == "--no-reply" || option == "--drop" || option == "--empty-reply")
    {
        rule.mPrefix = value;
        // --empty-reply is the only remaining case of this branch.
        rule.mAction = option == "--no-reply" ? HelperDouble::Action::kNoReply
                       : option == "--drop"   ? HelperDouble::Action::kDrop
                                              : HelperDouble::Action::kReplyWithoutMessage;
        options.rules.push_back(rule);
    }
    else if (option == "--times")
    {
        // --times changes the last rule appended. For example, "--reply A=x --times 2 --reply A=y"
        // makes the first A rule serve two messages before the second one applies.
        if (options.rules.empty())
            return Fail("--times follows a rule");
        options.rules.back().mTimes = std::atoi(value.c_str());
    }
    else if (option == "--delay")
    {
        if (!SplitPair(value, prefix, rest))
            return Fail("--delay needs PREFIX=MS");
        options.delays.emplace_back(prefix, std::atoi(rest.c_str()));
    }
    else if (option == "--notify-before")
    {
        if (!SplitPair(value, prefix, rest))
            return Fail("--notify-before needs PREFIX=TEXT");
        options.notifications.emplace_back(prefix, rest);
    }
    else
        return Fail("unknown option " + option + "\n" + kUsage);
    return kGoOn;
}

// kGoOn, or the exit status (0 after --help).
int ParseOptions(const std::vector<std::string>& args, Options& options)
{
    // Each option that is not a flag takes exactly one value, through ++i. With "--socket /s
    // --daemon", i=0 takes "/s" and i becomes 1, and the loop's increment then reaches "--daemon"
    // at i=2.
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& option = args[i];
        // Returns 0 at once, which main uses as the exit status, so later arguments are never
        // checked.
        if (option == "--help" || option == "-h")
        {
            std::cout << kUsage;
            return 0;
        }
        if (ParseFlag(option, options))
            continue;
        // A last option without value is reported as a missing value, even when it is not a known
        // option.
        if (i + 1 >= args.size())
            return Fail("missing value after " + option + "\n" + kUsage);
        const std::string value = args[++i];
        if (ParseSetting(option, value, options))
            continue;
        // ParseRule comes last because its final branch reports any option that no parser knows.
        const int status = ParseRule(option, value, options);
        if (status != kGoOn)
            return status;
    }
    return kGoOn;
}

// kGoOn, or the exit status when no socket is given.
int ResolveSocketPath(Options& options)
{
    // The folder is set before the service path is worked out below.
    if (!options.xpcDir.empty())
        Velmora::Platform::Xpc::SetServiceSocketFolder(options.xpcDir);
    // --xpc wins over --socket-service, and either one replaces a --socket path.
    if (!options.xpcService.empty())
        options.socketPath = HelperDouble::XpcSocketPath(options.xpcService);
    else if (!options.socketService.empty())
        options.socketPath = HelperDouble::SocketClientPath(options.socketService);
    if (options.socketPath.empty())
        return Fail(std::string("no socket given\n") + kUsage);
    return kGoOn;
}

// Prefixes must be equal, not merely match. Each delay of the prefix overwrites the last, while
// notifications pile up in command-line order.
void ApplyModifiersTo(HelperDouble::Rule& rule, const Options& options)
{
    for (const auto& delay : options.delays)
        if (delay.first == rule.mPrefix)
            rule.mDelayMs = delay.second;
    for (const auto& notification : options.notifications)
        if (notification.first == rule.mPrefix)
            rule.mNotifications.push_back(notification.second);
}

// Delays and notifications reach the rules of their prefix; a prefix without a rule of its own
// answers like the default.
void ApplyModifiers(Options& options)
{
    // Every rule of the prefix gets them, including several rules of one prefix chained with
    // --times.
    for (auto& rule : options.rules)
        ApplyModifiersTo(rule, options);
    // A prefix may be listed twice (one delay and one notification). The second time it counts as
    // known, because the first pass added a rule for it.
    std::vector<std::string> prefixes;
    for (const auto& delay : options.delays)
        prefixes.push_back(delay.first);
    for (const auto& notification : options.notifications)
        prefixes.push_back(notification.first);
    for (const auto& prefix : prefixes)
    {
        bool known = false;
        for (const auto& rule : options.rules)
            known = known || rule.mPrefix == prefix;
        if (known)
            continue;
        // Parsing is over, so this copies the final default rule. The copy is appended after the
        // explicit rules.
        HelperDouble::Rule rule = options.defaultRule;
        rule.mPrefix = prefix;
        rule.mTimes = -1;
        ApplyModifiersTo(rule, options);
        options.rules.push_back(rule);
    }
}

// Tells the starting process how the start went: on standard output, or, in the background,
// through the pipe the starting process reads.
class Reporter
{
public:
    // Takes over the write end, so that the next report goes to the starting process.
    void ToPipe(Velmora::Platform::Descriptor writeEnd) { mPipe = std::move(writeEnd); }
    // Only the first report reaches the pipe. Closing it right after gives the starting process
    // end of file, which ends its read loop. Later reports go to standard output, which Daemonise
    // has pointed at /dev/null in the background.
    void operator()(const std::string& text)
    {
        if (mPipe.IsOpen())
        {
            // A short or failed write is not retried; the starting process then sees no "ready"
            // prefix.
            ssize_t ignored = ::write(mPipe.Get(), text.data(), text.size());
            (void)ignored;
            mPipe.Reset();
        }
        else
        {
            std::cout << text << std::flush;
        }
    }

private:
    // Open only in the background process, from Daemonise until its first report.
    Velmora::Platform::Descriptor mPipe;
};

// The starting process waits for the background one to listen and exits with its verdict (the
// status is returned); the background one gets kGoOn.
int Daemonise(Reporter& report)
{
    // Holds at most one message from the background process: its "ready <path>" or the reason it
    // could not start.
    int readyPipe[2] = {-1, -1};
    if (::pipe(readyPipe) != 0)
        return Fail("pipe failed");
    Velmora::Platform::Descriptor readEnd(readyPipe[0]);
    Velmora::Platform::Descriptor writeEnd(readyPipe[1]);
    pid_t child = ::fork();
    if (child < 0)
        return Fail("fork failed");
    // Starting process: it closes its own write end first, or read would never see end of file
    // while this copy stayed open.
    if (child > 0)
    {
        writeEnd.Reset();
        std::string verdict;
        char chunk[512];
        ssize_t n = 0;
        // Reads until every write end is closed, which happens after the child's first report or
        // when it dies.
        while ((n = ::read(readEnd.Get(), chunk, sizeof(chunk))) > 0)
            verdict.append(chunk, static_cast<std::size_t>(n));
        // For example, "ready /tmp/s\n" passes. An empty verdict means the child ended without
        // reporting anything.
        if (verdict.compare(0, 5, "ready") != 0)
        {
            std::cerr << "helper_double: " << (verdict.empty() ? std::string("did not start") : verdict) << "\n";
            return 1;
        }
        // Echoes the child's line, so callers see the same output as without --daemon.
        std::cout << verdict << std::flush;
        return 0;
    }
    // Background process: it keeps only the write end and continues in main.
    readEnd.Reset();
    report.ToPipe(std::move(writeEnd));
    ::setsid();
    // Nothing keeps the caller's output open (a script reading it would wait for ever).
    Velmora::Platform::Descriptor null(::open("/dev/null", O_RDWR));
    // Points the three standard descriptors at /dev/null.
    if (null.IsOpen())
    {
        ::dup2(null.Get(), STDIN_FILENO);
        ::dup2(null.Get(), STDOUT_FILENO);
        ::dup2(null.Get(), STDERR_FILENO);
        // When a standard descriptor was closed at start, open returns 0, 1 or 2. That descriptor
        // now serves as a standard stream, so it is released rather than closed when null goes out
        // of scope.
        if (null.Get() <= STDERR_FILENO)
            null.Release();
    }
    return kGoOn;
}

// kGoOn, or the exit status when the log file cannot be opened.
int SetUpDouble(const Options& options, HelperDouble& helper, Reporter& report)
{
    // Only configures the double; it starts listening later, in Serve.
    helper.SetServiceName(options.serviceName);
    helper.SetSilent(options.silent);
    helper.SetDefaultRule(options.defaultRule);
    for (const auto& rule : options.rules)
        helper.AddRule(rule);
    // Opened before SwitchUser in main, so the file is opened with the starting user's rights. In
    // the background, the report reaches the starting process.
    if (!options.logFile.empty() && !helper.SetLogFile(options.logFile))
    {
        report(std::string("cannot open log file ") + options.logFile + "\n");
        return 2;
    }
    return kGoOn;
}

// kGoOn, or the exit status when the user cannot be switched.
int SwitchUser(const Options& options, Reporter& report)
{
    // Runs after the set-up and before Serve, so the socket is created as the new user.
    if (options.uid < 0)
        return kGoOn;
    // Defaults the group to the uid's number: --uid 65534 alone gives group 65534.
    gid_t group = static_cast<gid_t>(options.gid >= 0 ? options.gid : options.uid);
    // Supplementary groups and the gid are changed while still privileged, because after setuid
    // they can no longer be changed. The short-circuit stops at the first failure, so errno
    // belongs to that call.
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(static_cast<uid_t>(options.uid)) != 0)
    {
        report(std::string("cannot switch to uid ") + std::to_string(options.uid) + ": " + std::strerror(errno) + "\n");
        return 2;
    }
    return kGoOn;
}

// Listens, reports ready and serves until SIGTERM, SIGINT or SIGHUP.
int Serve(const Options& options, HelperDouble& helper, Reporter& report)
{
    // Signals are taken by sigwait below, so the serving threads never see them.
    sigset_t signals;
    // The mask must be set in this thread before helper.Start, so threads started after it inherit
    // the block.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // SIGPIPE is ignored so that writing to a closed connection fails with an error instead of
    // ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::string error;
    // In the background, the error text becomes the verdict the starting process prints.
    if (!helper.Start(&error))
    {
        report(error + "\n");
        return 2;
    }
    // Written after listening, so its pid is that of the serving process (the child with
    // --daemon). A file that cannot be opened is skipped silently.
    if (!options.pidFile.empty())
    {
        if (FILE* file = std::fopen(options.pidFile.c_str(), "w"))
        {
            std::fprintf(file, "%ld\n", static_cast<long>(::getpid()));
            std::fclose(file);
        }
    }
    // With --daemon, this is the line the starting process waits for before it exits 0.
    report("ready " + options.socketPath + "\n");

    int received = 0;
    // Blocks until SIGTERM, SIGINT or SIGHUP arrives; any of them stops the double with status 0.
    sigwait(&signals, &received);
    helper.Stop();
    if (!options.pidFile.empty())
        ::unlink(options.pidFile.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // Skips the program's name.
    int status = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
    // The socket is resolved only after parsing succeeds, so --help never fails for want of a
    // socket.
    if (status == kGoOn)
        status = ResolveSocketPath(options);
    if (status != kGoOn)
        return status;
    // Runs after all options are read, so defaults and modifiers are final.
    ApplyModifiers(options);

    Reporter report;
    // Forks before the double is built or the user switched, so only the background process
    // listens. The starting process exits here with the verdict.
    if (options.daemon && (status = Daemonise(report)) != kGoOn)
        return status;
    HelperDouble helper(options.socketPath);
    // SwitchUser runs only when the set-up succeeded.
    if ((status = SetUpDouble(options, helper, report)) != kGoOn || (status = SwitchUser(options, report)) != kGoOn)
        return status;
    return Serve(options, helper, report);
}
