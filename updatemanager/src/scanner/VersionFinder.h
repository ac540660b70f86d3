#pragma once
// Finders of an installed product's version, the path macros of rule paths and the OS version.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "updatemanager/src/Product.h" // kVersionNotInstalled, kVersionUnknown

namespace Velmora {
namespace UpdateManager {

class VersionFinder
{
public:
    virtual ~VersionFinder() = default;

    // True when a version was found (ioVersion then holds it); outExists tells whether the thing
    // looked for exists at all. ioVersion may be written also when the answer is false.
    virtual bool FindVersion(std::string& ioVersion, bool& outExists) = 0;
};

// The version of an application bundle, from its "Contents/Info.plist".
class FileVersionFinder : public VersionFinder
{
public:
    // The path macros of inPath are expanded here.
    explicit FileVersionFinder(const std::string& inPath);

    bool FindVersion(std::string& ioVersion, bool& outExists) override;

    const std::string& GetPath() const { return mPath; }

protected:
    std::string mPath;
};

// The top-level member "version" of a JSON file.
class JsonVersionFinder : public FileVersionFinder
{
public:
    using FileVersionFinder::FileVersionFinder;

    bool FindVersion(std::string& ioVersion, bool& outExists) override;
};

// A registry value of the other desktop platform: never found here.
class RegKeyVersionFinder : public VersionFinder
{
public:
    // inKeyPath is split at its last "/" or "\".
    RegKeyVersionFinder(const std::wstring& inKeyPath, const std::wstring& inValueName, const std::wstring& inThird);

    bool FindVersion(std::string& ioVersion, bool& outExists) override;

    const std::wstring& GetKeyFolder() const { return mKeyFolder; }
    const std::wstring& GetKeyName() const { return mKeyName; }
    const std::wstring& GetValueName() const { return mValueName; }
    const std::wstring& GetThird() const { return mThird; }

private:
    std::wstring mKeyFolder;
    std::wstring mKeyName;
    std::wstring mValueName;
    std::wstring mThird;
    std::string mUnused;
};

// Tries its finders in order; the first that finds a version wins.
class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet() = default;
    ~VersionFinderSet() override;

    VersionFinderSet(const VersionFinderSet&) = delete;
    VersionFinderSet& operator=(const VersionFinderSet&) = delete;

    // Takes ownership.
    void Add(std::unique_ptr<VersionFinder> inFinder);
    std::size_t Size() const { return mFinders.size(); }
    const VersionFinder* At(std::size_t inIndex) const { return mFinders.at(inIndex).get(); }

    // Starts from "unknown"; "not_installed" when nothing any finder looks for exists.
    bool FindVersion(std::string& ioVersion, bool& outExists) override;

private:
    std::vector<std::unique_ptr<VersionFinder>> mFinders;
};

// Deepest nesting of arrays and objects that a local JSON file may have.
constexpr int kMaxJsonFileDepth = 64;
// Values (strings, keys included, numbers, literals, arrays, objects) that a local JSON file may
// hold: the parsed tree takes some hundred bytes a value, far more than the file.
constexpr std::int64_t kMaxJsonFileValues = 50000;

// Reads a JSON file as boost's reader does, but raises its json_parser_error, reading nothing, for
// what is no regular file (a folder, a FIFO: never waited for), for a file larger than
// kMaxSmallFileSize, for one nested deeper than kMaxJsonFileDepth (the reader recurses once per
// level) and for one of more than kMaxJsonFileValues values.
void ReadJsonFile(const std::string& inPath, boost::property_tree::ptree& outTree);

// Replaces "<pf86>", "<pf64>", "<data>" and "<user>" by their well-known folders; any other
// token, and a "<" without a later ">", stays.
std::string ExpandPathMacros(const std::string& inText);

// The operating system's version ("10.15.7"): from the system when it answers, else the
// "ProductVersion" of the system version property list (empty text without that list).
// Throws std::out_of_range when the list has no "ProductVersion", std::invalid_argument when
// its value is not a string.
std::string GetOSVersion();

} // namespace UpdateManager
} // namespace Velmora
