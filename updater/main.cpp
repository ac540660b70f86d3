/*
 * Runs the updater's JUCE application to completion, then either relaunches with the recorded
 * arguments, ending with status 1 should that call return, or tears down the log and returns 0.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "basictools/Log.h"
#include "updater/UpdaterApplication.h"

int main(int argc, char* argv[])
{
    using namespace Velmora::Updater;

    SetProcessArguments(argc, argv);
    // JUCE builds its application through this factory, so it must be set before main runs.
    juce::JUCEApplicationBase::createInstance = &CreateUpdaterApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (relaunchRequested && !relaunchArguments.empty())
    {
        const std::vector<std::string> arguments = relaunchArguments;
        ExecuteRelaunch(arguments);
        std::exit(1);
    }

    CLog::GetInstance();
    CLog::DestroyInstance();
    return 0;
}
