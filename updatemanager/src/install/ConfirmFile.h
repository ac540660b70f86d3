#pragma once

#include <string>

namespace Velmora {
namespace UpdateManager {

class Installer;

// Appended to an installer's (or component file's) path to name its confirm file.
extern const char* const kConfirmFileSuffix; // ".confirm"

// The path of the confirm file that vouches for the given file.
std::string MakeConfirmPath(const std::string& inPath);

// Extension of a path's last component from its last "." on, the dot included; empty when the
// component has no dot or is "." or "..". A query ("?" and what follows) in the component is not
// part of it.
std::string GetPathExtension(const std::string& inPath);

// Writes the confirm file of inFilePath (of the installer's installer path when inFilePath is
// empty): pretty JSON with the string members "size", "checksum" and "extension" in that order.
// An empty checksum or extension is taken from the file itself.
// Throws boost::property_tree::json_parser_error ("cannot open file", "write error") when the
// confirm file cannot be created or written, std::runtime_error when the file is missing (or is no
// regular file) or its folder is not a folder of this user closed to others; callers must catch
// them.
void WriteConfirmFile(const Installer& inInstaller, const std::string& inChecksum, const std::string& inExtension,
                      const std::string& inFilePath);

// True when the confirm file reads as JSON and its "size" equals the installer file's current,
// non-zero size. Otherwise removes the confirm file (not in a folder that is a link, another
// user's or open to others) and answers false. Never throws.
bool CheckConfirmFile(const std::string& inInstallerPath, const std::string& inConfirmPath);

// The "extension" recorded in the installer's confirm file, else the extension of the installer
// path. Never throws for a missing or bad confirm file.
std::string GetInstallerExtension(const std::string& inInstallerPath);

} // namespace UpdateManager
} // namespace Velmora
