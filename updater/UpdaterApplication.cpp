/*
 * Turns the updater's command line into a CommandLine and runs the JUCE application that shows the
 * update window. SetProcessArguments must run before initialise for the raw process arguments to
 * be used; otherwise initialise falls back to JUCE's parameter array. initialise parses the
 * arguments, records the relaunch command, installs the look and feel and opens the window only
 * when a display answers. shutdown copies the window's outcome into relaunchRequested and
 * relaunchArguments, globals that outlive the application object, and ExecuteRelaunch can then
 * replace the process with that command.
 */
#include "updater/UpdaterApplication.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

#include "basictools/StringTools.h"
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterWindow.h"

namespace Velmora {
namespace Updater {

const char* const kDisableAutoUpdate = "--disable-auto-update";

// Grows across two steps: initialise appends the parsed relaunch arguments, and shutdown may
// append kDisableAutoUpdate after them.
std::vector<std::string> relaunchArguments;
bool relaunchRequested = false;

namespace {
std::vector<std::string> gProcessArguments;
// Tells "never set" apart from "set with no arguments", so a program started without arguments
// does not fall back to JUCE's copy.
bool gProcessArgumentsSet = false;

// The option whose value the next argument is, if any.
std::string* ValueTarget(const std::string& inArgument, CommandLine& ioResult)
{
    // An unknown word yields null, so it is skipped and does not consume the argument after it.
    if (inArgument == "--product-sku")
        return &ioResult.sku;
    if (inArgument == "--server")
        return &ioResult.server;
    if (inArgument == "--affinity")
        return &ioResult.affinity;
    return nullptr;
}
} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& inArguments)
{
    CommandLine result;
    // Non-null while an option still waits for its value; still non-null after the loop means the
    // last option lacked one.
    std::string* pendingValue = nullptr;
    bool relaunch = false;

    for (const std::string& argument : inArguments)
    {
        // After "--" every argument, even "--" or an option word, goes to the relaunch command
        // unparsed: "--product-sku p -- app --server x" gives sku "p" and relaunch arguments
        // "app", "--server", "x".
        if (relaunch)
            // execv hands the product its arguments as they are: no shell would take quotes off.
            result.relaunchArguments.push_back(argument);
        else if (pendingValue)
        {
            *pendingValue = argument;
            // A value is taken as it is, even when it looks like an option: "--server --affinity"
            // sets the server to "--affinity".
            pendingValue = nullptr;
        }
        else if (argument == "--")
            relaunch = true;
        else
            pendingValue = ValueTarget(argument, result);
    }

    // The affinity goes out as a request header value: a line break in it would add header lines.
    result.usageError = pendingValue != nullptr || result.sku.empty() || HasControlCharacter(result.affinity);
    return result;
}

void PrintUsage(std::ostream& ioOut)
{
    ioOut
        << "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]"
        << std::endl;
    ioOut << "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Velmora/My Product.app\""
             " myarg1 myarg2"
          << std::endl;
}

std::string RelaunchProgramPath(const std::string& inFirstArgument)
{
    std::string path = inFirstArgument;
    // Each end is checked on its own, so an unbalanced quote is still removed, and an argument
    // that is a lone quote becomes an empty path.
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void ExecuteRelaunch(const std::vector<std::string>& inArguments)
{
    // Without arguments there is no program to run, so nothing is executed.
    if (inArguments.empty())
        return;

    // execv wants non-const char pointers, so they point into this local copy, and the list ends
    // with the null pointer execv requires.
    std::vector<std::string> copy = inArguments;
    std::vector<char*> argv;
    argv.reserve(copy.size() + 1);
    for (std::string& argument : copy)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    // Only the path loses its quotes; argv[0] handed to the program keeps them as given.
    const std::string path = RelaunchProgramPath(copy.front());

    // execv drops whatever stdio still buffers.
    std::cout.flush();
    std::fflush(stdout);
    ::execv(path.c_str(), argv.data());
}

void SetProcessArguments(int inArgc, const char* const* inArgv)
{
    gProcessArguments.clear();
    // Starts at 1 to skip the program name, which ParseCommandLine does not expect.
    for (int i = 1; i < inArgc; ++i)
        gProcessArguments.emplace_back(inArgv[i]);
    gProcessArgumentsSet = true;
}

bool IsDisplayAvailable()
{
    // Unset or empty names no display: the window library would try ":0", someone else's maybe.
    const char* const display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
        return false;
    // A non-empty DISPLAY is not enough: JUCE must also report a primary display, which needs a
    // working connection.
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

JUCEUpdaterApplication::JUCEUpdaterApplication() = default;

JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    lookAndFeel.reset();
    window.reset();
}

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return "Updater";
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return "2.9.0.2873";
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String& /*commandLine*/)
{
    // The arguments stored by SetProcessArguments win, even when empty; JUCE's parameters are read
    // only when they were never stored.
    std::vector<std::string> arguments = gProcessArguments;
    if (!gProcessArgumentsSet)
    {
        for (const juce::String& argument : getCommandLineParameterArray())
            arguments.push_back(argument.toStdString());
    }

    const CommandLine commandLine = ParseCommandLine(arguments);
    // Recorded before the usage check, so the global holds them even on the error path below.
    relaunchArguments.insert(relaunchArguments.end(), commandLine.relaunchArguments.begin(),
                             commandLine.relaunchArguments.end());
    if (commandLine.usageError)
    {
        PrintUsage(std::cout);
        // The process ends here, before the look and feel or any window is created.
        std::exit(1);
    }

    lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    // Installed as the default before the window exists, so the window and its close button, which
    // Start points at the default, draw in this style.
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());

    // Without a display JUCE would dereference a missing X connection when the window is made.
    if (!IsDisplayAvailable())
    {
        std::cerr << "Error: no display to show the update window on" << std::endl;
        std::exit(1);
    }

    window = std::make_unique<UpdaterWindow>(commandLine.sku, commandLine.server, commandLine.affinity);
    window->Start();
}

void JUCEUpdaterApplication::shutdown()
{
    if (window)
    {
        // Read before the window is destroyed, since the outcome flags live on it.
        relaunchRequested = window->relaunchProduct;
        // The flag is appended only when a relaunch command exists and the window did not report
        // an installed update.
        if (!window->updateInstalled && !relaunchArguments.empty())
            relaunchArguments.push_back(kDisableAutoUpdate);
        window.reset();
    }
    // Cleared so no component still refers to lookAndFeel once the destructor frees it.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/) {}

juce::JUCEApplicationBase* CreateUpdaterApplication()
{
    // The object is allocated on the heap and handed to the caller.
    return new JUCEUpdaterApplication();
}

} // namespace Updater
} // namespace Velmora
