#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The stand-ins for the disk-image, unmount and open programs (tests/support/standins), wrapped in
// small scripts of a test's own folder that fix their settings (STANDIN_MODE, STANDIN_STATUS,
// STANDIN_WAIT_FOR) and their call log. Point the Shell layer at the wrapper paths.
class StandIns
{
public:
    // Wrappers go to folder + "/bin"; every call is logged to folder + "/calls.log".
    explicit StandIns(const std::string& folder);

    // Writes (or rewrites) the wrapper of a stand-in ("hdiutil", "umount", "open") with the given
    // variables and answers its path.
    std::string Write(const std::string& name, const std::map<std::string, std::string>& variables = {}) const;

    // Writes all three wrappers with default settings and points the Shell layer at them.
    void InstallDefaults() const;

    // The call log, one line per call ("open [-W] [/path]"); empty when nothing was called.
    std::vector<std::string> Calls() const;
    // The calls of one program.
    std::vector<std::string> CallsOf(const std::string& name) const;
    void ClearCalls() const;

    const std::string& LogPath() const { return mLog; }

    // The stand-in script in the source tree.
    static std::string SourcePath(const std::string& name);

private:
    std::string mBin;
    std::string mLog;
};

// Resets every Shell layer override (programs, mount base, shared folder).
void ResetShellLayer();

} // namespace testsupport
