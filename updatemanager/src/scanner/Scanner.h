#pragma once
// Knows which products may be installed here and how to find their installed versions, from a
// JSON scanner definition file.
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "updatemanager/src/Product.h"
#include "updatemanager/src/scanner/VersionFinder.h"

namespace Velmora {
namespace UpdateManager {

class Scanner
{
public:
    typedef boost::property_tree::ptree Tree;

    // Loads the definition at once when inDefinitionPath is not empty. Lets through the
    // Velmora::CException of an unknown macro and the std::range_error of a "regkey" text that
    // is not UTF-8.
    Scanner(const std::string& inDefinitionPath, const std::string& inPlatform);
    ~Scanner();

    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // An empty path answers false and keeps everything; otherwise loads the file.
    bool Reload(const std::string& inDefinitionPath);

    // Reads the definition. A missing file keeps the earlier products and rules.
    bool LoadDefinitionFile(const std::string& inDefinitionPath);

    bool IsLoaded() const { return mLoaded; }
    bool HasProduct(const ProductKey& inKey) const;

    // Runs the product's rules and answers its descriptor; an unknown key gets a descriptor
    // with an empty name and the version "not_installed".
    ProductDescriptor Find(const ProductKey& inKey);

    // Runs every product's rules.
    const std::vector<ProductDescriptor>& ScanAll();

    const std::string& GetVersion() const { return mDefinitionVersion; }
    const ProductKey& GetSelfKey() const { return mSelfKey; }
    const std::string& GetPlatform() const { return mPlatform; }
    const std::vector<ProductDescriptor>& GetDescriptors() const { return mDescriptors; }
    // The rule set of a key, or null.
    const VersionFinderSet* GetRuleSet(const ProductKey& inKey) const;

    // Adds the version finder of one rule ({"file": path}, {"json": path}, {"regkey": [..]}).
    void AddRule(VersionFinderSet& ioSet, const Tree& inRule, const ProductDescriptor& inDescriptor);

    // Replaces <name>, <sku>, <product_id>, <type> and <property> words; others stay.
    static std::string ExpandPlaceholders(const std::string& inText, const ProductDescriptor& inDescriptor);

    // The key of an entry: exactly one of "sku" and "product_id" (each from the entry, else the
    // macro), type from the entry, else the macro, else "soft". Throws ptree_error otherwise.
    static ProductKey ReadProductKey(const Tree& inEntry, const Tree& inMacro);

    // The entry's Boolean, else the macro's, else the default; non-Boolean values count as absent.
    static bool GetBool(const std::string& inKey, const Tree& inEntry, const Tree& inMacro, bool inDefault);

    // A string, or an object keyed by platform words; path macros and placeholders expanded.
    std::string GetExpandedString(const std::string& inKey, const Tree& inEntry, const Tree& inMacro,
                                  const ProductDescriptor& inDescriptor) const;

private:
    // The steps of LoadDefinitionFile: version, self key and macros, answering the entries (null
    // when there are none); the descriptors in key order, a duplicate logged.
    const Tree* ReadHeader(const Tree& inRoot);
    void SortDescriptors();
    void ReadEntry(const Tree& inEntry);
    void AddRules(VersionFinderSet& ioSet, const std::string& inListKey, const Tree& inEntry, const Tree& inMacro,
                  const ProductDescriptor& inDescriptor);

    std::string mPlatform;
    std::vector<ProductDescriptor> mDescriptors;
    std::map<ProductKey, VersionFinderSet> mRuleSets;
    bool mLoaded = false;
    ProductKey mSelfKey;
    std::string mDefinitionVersion;
    std::map<std::string, Tree> mMacros;
};

} // namespace UpdateManager
} // namespace Velmora
