#include "updater/UpdaterApplication.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterWindow.h"

namespace Velmora {
namespace Updater {

const char* const kDisableAutoUpdate = "--disable-auto-update";

std::vector<std::string> relaunchArguments;
bool relaunchRequested = false;

namespace {
std::vector<std::string> gProcessArguments;
bool gProcessArgumentsSet = false;

enum class ParseState
{
    Option,
    SkuValue,
    ServerValue,
    AffinityValue,
    Relaunch
};
} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine result;
    ParseState state = ParseState::Option;

    for (const std::string& argument : arguments)
    {
        switch (state)
        {
        case ParseState::Option:
            if (argument == "--product-sku")
                state = ParseState::SkuValue;
            else if (argument == "--server")
                state = ParseState::ServerValue;
            else if (argument == "--affinity")
                state = ParseState::AffinityValue;
            else if (argument == "--")
                state = ParseState::Relaunch;
            break;
        case ParseState::SkuValue:
            result.sku = argument;
            state = ParseState::Option;
            break;
        case ParseState::ServerValue:
            result.server = argument;
            state = ParseState::Option;
            break;
        case ParseState::AffinityValue:
            result.affinity = argument;
            state = ParseState::Option;
            break;
        case ParseState::Relaunch:
            // execv hands the product its arguments as they are: no shell would take quotes off.
            result.relaunchArguments.push_back(argument);
            break;
        }
    }

    result.usageError = state == ParseState::SkuValue || state == ParseState::ServerValue ||
                        state == ParseState::AffinityValue || result.sku.empty();
    return result;
}

void PrintUsage(std::ostream& out)
{
    out << "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]"
        << std::endl;
    out << "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Velmora/My Product.app\""
           " myarg1 myarg2"
        << std::endl;
}

std::string RelaunchProgramPath(const std::string& firstArgument)
{
    std::string path = firstArgument;
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void ExecuteRelaunch(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return;

    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    argv.reserve(copy.size() + 1);
    for (std::string& argument : copy)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    const std::string path = RelaunchProgramPath(copy.front());

    // execv drops whatever stdio still buffers.
    std::cout.flush();
    std::fflush(stdout);
    ::execv(path.c_str(), argv.data());
}

void SetProcessArguments(int argc, const char* const* argv)
{
    gProcessArguments.clear();
    for (int i = 1; i < argc; ++i)
        gProcessArguments.emplace_back(argv[i]);
    gProcessArgumentsSet = true;
}

bool IsDisplayAvailable()
{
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
    std::vector<std::string> arguments = gProcessArguments;
    if (!gProcessArgumentsSet)
    {
        for (const juce::String& argument : getCommandLineParameterArray())
            arguments.push_back(argument.toStdString());
    }

    const CommandLine commandLine = ParseCommandLine(arguments);
    relaunchArguments.insert(relaunchArguments.end(), commandLine.relaunchArguments.begin(),
                             commandLine.relaunchArguments.end());
    if (commandLine.usageError)
    {
        PrintUsage(std::cout);
        std::exit(1);
    }

    lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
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
        relaunchRequested = window->relaunchProduct;
        if (!window->updateInstalled && !relaunchArguments.empty())
            relaunchArguments.push_back(kDisableAutoUpdate);
        window.reset();
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/) {}

juce::JUCEApplicationBase* CreateUpdaterApplication()
{
    return new JUCEUpdaterApplication();
}

} // namespace Updater
} // namespace Velmora
