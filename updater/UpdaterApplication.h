#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora {
namespace Updater {

class UpdaterLookAndFeel;
class UpdaterWindow;

// Appended to the relaunch command when no update was installed.
extern const char* const kDisableAutoUpdate; // "--disable-auto-update"

// Filled by initialise (each argument as given) and shutdown; read by main after the loop.
extern std::vector<std::string> relaunchArguments;
extern bool relaunchRequested;

// What the command line asks for.
struct CommandLine
{
    std::string sku;
    std::string server;
    std::string affinity;
    std::vector<std::string> relaunchArguments; // as given
    bool usageError = false; // an option without its value, no SKU, or a control character in the affinity
};

// Reads the arguments after the program name; option words are whole and case-sensitive.
CommandLine ParseCommandLine(const std::vector<std::string>& inArguments);

// The usage and example lines, each followed by a line feed and a flush.
void PrintUsage(std::ostream& ioOut);

// The program path of the relaunch: one leading, then one trailing double quote removed, so that a
// path given in quotes still runs.
std::string RelaunchProgramPath(const std::string& inFirstArgument);

// Replaces the process with the relaunch command (standard output flushed first). Returns only
// when the command cannot be executed.
void ExecuteRelaunch(const std::vector<std::string>& inArguments);

// The process arguments as main received them; initialise reads these, not JUCE's UTF-8 copy.
void SetProcessArguments(int inArgc, const char* const* inArgv);

// Whether a window can be opened: DISPLAY names an X display, and it answers.
bool IsDisplayAvailable();

class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication();
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

private:
    std::unique_ptr<UpdaterWindow> window;
    std::unique_ptr<UpdaterLookAndFeel> lookAndFeel;
};

// The factory registered with JUCE.
juce::JUCEApplicationBase* CreateUpdaterApplication();

} // namespace Updater
} // namespace Velmora
