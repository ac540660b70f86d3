/*
 * Finds an installed version with one source per finder: a bundle's Info.plist below a path, or
 * the "version" member of a JSON file; the registry finder finds nothing on this platform.
 * VersionFinderSet asks its finders in the order they were added and stops at the first that finds
 * a version, while recording whether any source existed. Alongside them are ReadJsonFile, which
 * bounds a file's size, depth and value count before parsing, the path-macro expansion shared with
 * the scanner, and GetOSVersion.
 */
#include "updatemanager/src/scanner/VersionFinder.h"

#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "basictools/Log.h"
#include "basictools/Resources.h"
#include "basictools/SmallFile.h"
#include "platform/ProcessInfo.h"
#include "updatemanager/src/UpdateManagerInternal.h"
#include "updatemanager/src/install/PlistReader.h"

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "update_manager";

// Exists as anything; an error other than absence counts as not existing.
bool PathExists(const std::string& inPath)
{
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(inPath, error);
    if (error)
        return false;
    return std::filesystem::exists(status);
}

struct PathMacro
{
    const char* mToken;
    int mFolder;
};

const PathMacro kPathMacros[] = {
    {"<pf86>", 1},
    {"<pf64>", 2},
    {"<data>", 0},
    {"<user>", 5},
};

bool MacroFolder(const std::string& inToken, std::string& outFolder)
{
    for (const PathMacro& macro : kPathMacros)
    {
        if (inToken != macro.mToken)
            continue;
        // Only "<pf64>" has a fallback, which appends "Program Files" to another system folder. An
        // unknown token or a failed lookup answers false, and the token stays in the text.
        if (GetSystemFolder(macro.mFolder, outFolder))
            return true;
        if (macro.mFolder == 2 && GetSystemFolder(6, outFolder))
        {
            outFolder += "Program Files";
            return true;
        }
        return false;
    }
    return false;
}

} // namespace

FileVersionFinder::FileVersionFinder(const std::string& inPath) : mPath(ExpandPathMacros(inPath)) {}

bool FileVersionFinder::FindVersion(std::string& ioVersion, bool& outExists)
{
    outExists = PathExists(mPath);
    if (!outExists)
        return false;

    // Example: "/Applications/App.app" is read from "/Applications/App.app/Contents/Info.plist".
    const std::string plistPath = (std::filesystem::path(mPath) / "Contents" / "Info.plist").string();
    PlistReader reader(plistPath);
    if (!reader.HasDictionary())
        return false;

    // ioVersion is written before the empty check, so a bundle without a version leaves it empty
    // while answering false.
    ioVersion = GetBundleVersion(reader);
    if (ioVersion.empty())
        return false;
    CLog::Log(kCategory, kLogDebug, "FileVersion: Found version ", ioVersion, " for item ", mPath);
    return true;
}

bool JsonVersionFinder::FindVersion(std::string& ioVersion, bool& outExists)
{
    outExists = PathExists(mPath);
    if (!outExists)
        return false;

    std::string version;
    try
    {
        boost::property_tree::ptree tree;
        ReadJsonFile(mPath, tree);
        // A missing "version" throws ptree_bad_path, and ReadJsonFile fails with
        // json_parser_error, so this one catch takes both and leaves ioVersion untouched.
        version = tree.get<std::string>("version");
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        CLog::Log(kCategory, kLogWarning, "Bad json syntax in file '", mPath, "': ", error.what());
        return false;
    }

    ioVersion = version;
    if (ioVersion.empty())
        return false;
    CLog::Log(kCategory, kLogDebug, "JsonVersion: Found version ", ioVersion, " for item ", mPath);
    return true;
}

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& inKeyPath, const std::wstring& inValueName,
                                         const std::wstring& inThird)
    : mValueName(inValueName), mThird(inThird)
{
    // Example: L"A\\B\\C" gives folder L"A\\B" and name L"C"; without a separator, both hold the
    // whole path.
    const std::wstring::size_type separator = inKeyPath.find_last_of(L"/\\");
    if (separator == std::wstring::npos)
    {
        mKeyFolder = inKeyPath;
        mKeyName = inKeyPath;
    }
    else
    {
        mKeyFolder = inKeyPath.substr(0, separator);
        mKeyName = inKeyPath.substr(separator + 1);
    }
}

bool RegKeyVersionFinder::FindVersion(std::string& /*ioVersion*/, bool& outExists)
{
    // There is no registry on this platform.
    outExists = false;
    return false;
}

VersionFinderSet::~VersionFinderSet()
{
    // The finders are destroyed newest first.
    while (!mFinders.empty())
        mFinders.pop_back();
}

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> inFinder)
{
    if (inFinder)
        mFinders.push_back(std::move(inFinder));
}

bool VersionFinderSet::FindVersion(std::string& ioVersion, bool& outExists)
{
    outExists = false;
    // kVersionUnknown stays only when no finder writes ioVersion. It becomes kVersionNotInstalled
    // only when no source exists at all.
    ioVersion = kVersionUnknown;
    for (const std::unique_ptr<VersionFinder>& finder : mFinders)
    {
        bool exists = false;
        const bool found = finder->FindVersion(ioVersion, exists);
        outExists = outExists || exists;
        if (found)
            return true;
    }
    if (!outExists)
        ioVersion = kVersionNotInstalled;
    CLog::Log(kCategory, kLogDebug, "VersionFinderSet: Didn't find any version number.");
    return false;
}

void ReadJsonFile(const std::string& inPath, boost::property_tree::ptree& outTree)
{
    namespace pt = boost::property_tree;
    std::string text;
    const SmallFileStatus status = ReadSmallFile(inPath, kMaxSmallFileSize, text);
    if (status == SmallFileStatus::kMissing || status == SmallFileStatus::kCannotOpen)
        throw pt::json_parser_error("cannot open file", inPath, 0);
    if (status != SmallFileStatus::kRead)
        throw pt::json_parser_error(DescribeSmallFileStatus(status, kMaxSmallFileSize), inPath, 0);
    // The raw text is measured before read_json builds a tree, so an over-deep or over-large file
    // is refused unparsed.
    const detail::JsonShape shape = detail::MeasureJson(text, kMaxJsonFileDepth, kMaxJsonFileValues);
    if (shape.mDepth > kMaxJsonFileDepth)
        throw pt::json_parser_error("nested deeper than " + std::to_string(kMaxJsonFileDepth) + " levels", inPath, 0);
    if (shape.mValues > kMaxJsonFileValues)
        throw pt::json_parser_error("holds more than " + std::to_string(kMaxJsonFileValues) + " values", inPath, 0);
    std::istringstream stream(text);
    try
    {
        pt::read_json(stream, outTree);
    }
    catch (const pt::json_parser_error& error)
    {
        // As the reader of a named file tells it: with the file's name.
        throw pt::json_parser_error(error.message(), inPath, error.line());
    }
}

std::string ExpandPathMacros(const std::string& inText)
{
    std::string text = inText;
    std::string::size_type position = 0;
    while ((position = text.find('<', position)) != std::string::npos)
    {
        const std::string::size_type close = text.find('>', position);
        if (close == std::string::npos)
            break;
        // The token keeps its angle brackets. Unknown tokens such as "<name>" stay in place, so
        // "<pf64>/App/<name>" becomes the folder followed by "/App/<name>".
        const std::string token = text.substr(position, close - position + 1);
        std::string folder;
        if (MacroFolder(token, folder))
        {
            text.replace(position, token.size(), folder);
            position += folder.size();
        }
        else
        {
            position = close + 1;
        }
    }
    return text;
}

std::string GetOSVersion()
{
    Platform::OperatingSystemVersion version;
    // Example: version 14, 2, 0 gives "14.2.0". When the platform call fails, the system version
    // plist is read instead.
    if (Platform::GetOperatingSystemVersion(version))
        return std::to_string(version.mMajor) + "." + std::to_string(version.mMinor) + "." +
               std::to_string(version.mPatch);

    PlistReader reader(Platform::GetSystemVersionPlistPath());
    // An unreadable plist answers an empty string. A missing "ProductVersion", or one that is not
    // a <string> element, throws.
    if (!reader.HasDictionary())
        return std::string();

    const rapidxml::xml_node<char>* value = reader.FindValueNode("ProductVersion");
    if (value == nullptr)
        throw std::out_of_range(std::string("ProductVersion") + " not found");
    if (value->name_size() != 6 || std::memcmp(value->name(), "string", 6) != 0)
        throw std::invalid_argument(std::string("ProductVersion") + " is not a string");
    return reader.GetText(value);
}

} // namespace UpdateManager
} // namespace Velmora
