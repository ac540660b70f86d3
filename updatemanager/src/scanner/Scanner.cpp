/*
 * Turns a JSON scanner definition into product descriptors and, for each product key, a set of
 * version finders, then runs those sets to fill in each descriptor's installed version. A load
 * reads the header (version, self key, macros) before the entries, because an entry naming a macro
 * takes any setting it lacks from it. The load ends by sorting the descriptors by key, because
 * Find searches them by binary search. Entries that share a key add their rules to one shared set.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>

#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "basictools/Exception.h"
#include "basictools/Log.h"
#include "basictools/StringTools.h"
#include "basictools/Timing.h"

namespace Velmora {
namespace UpdateManager {

namespace {

typedef Scanner::Tree Tree;

const char* const kCategory = "update_manager";

// Direct member by its exact name (no path splitting at "."), or null.
const Tree* FindMember(const Tree& inNode, const std::string& inKey)
{
    Tree::const_assoc_iterator found = inNode.find(inKey);
    if (found == inNode.not_found())
        return nullptr;
    return &found->second;
}

// The entry's member, else the macro's, or null.
const Tree* FindSetting(const std::string& inKey, const Tree& inEntry, const Tree& inMacro)
{
    // The entry's member wins whole: an entry with "rules" ignores the macro's "rules" entirely,
    // and the two lists are not merged.
    const Tree* node = FindMember(inEntry, inKey);
    return node != nullptr ? node : FindMember(inMacro, inKey);
}

// Strict UTF-8 to wide text; invalid input throws std::range_error, as the standard converter does.
std::wstring Utf8ToWide(const std::string& inText)
{
    std::wstring result;
    std::size_t position = 0;
    while (position < inText.size())
    {
        std::uint32_t code = 0;
        // The loop relies on DecodeUtf8 moving position past each code point it accepts; the first
        // invalid sequence stops the whole conversion.
        if (!DecodeUtf8(inText, position, code))
            throw std::range_error("wstring_convert::from_bytes");
        result.push_back(static_cast<wchar_t>(code));
    }
    return result;
}

} // namespace

Scanner::Scanner(const std::string& inDefinitionPath, const std::string& inPlatform) : mPlatform(inPlatform)
{
    if (!inDefinitionPath.empty())
        mLoaded = LoadDefinitionFile(inDefinitionPath);
}

Scanner::~Scanner() = default;

bool Scanner::Reload(const std::string& inDefinitionPath)
{
    // mLoaded is cleared first, so a failed reload reports IsLoaded false even while the earlier
    // products are still held (a missing file).
    mLoaded = false;
    if (inDefinitionPath.empty())
        return false;
    mLoaded = LoadDefinitionFile(inDefinitionPath);
    return mLoaded;
}

bool Scanner::LoadDefinitionFile(const std::string& inDefinitionPath)
{
    if (!inDefinitionPath.empty())
    {
        std::error_code error;
        const bool exists = std::filesystem::exists(inDefinitionPath, error);
        // An error other than a missing path returns false here, with no log and with the loaded
        // state untouched.
        if (error)
            return false;
        if (!exists)
        {
            CLog::Log(kCategory, kLogWarning, "Could not find scanner definition file: ", inDefinitionPath);
            return false;
        }
    }

    // Everything from an earlier load is dropped before parsing, so a file that fails to read or
    // parse leaves the scanner empty, unlike a missing file.
    mDescriptors.clear();
    mRuleSets.clear();
    mSelfKey = ProductKey();
    mDefinitionVersion.clear();
    mMacros.clear();

    Tree root;
    try
    {
        ReadJsonFile(inDefinitionPath, root);
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        CLog::Log(kCategory, kLogError, " Caught exception while parsing json file ", inDefinitionPath, ": ",
                  error.what());
        return false;
    }

    // A header that throws, or a definition without "scanner", still returns true, with no
    // descriptors.
    if (const Tree* entries = ReadHeader(root))
    {
        // An unknown macro or a non-UTF-8 regkey text thrown from ReadEntry leaves this function,
        // so the entries read so far stay unsorted and the caller's mLoaded assignment is skipped.
        for (const Tree::value_type& entry : *entries)
            ReadEntry(entry.second);
    }
    SortDescriptors();
    return true;
}

const Scanner::Tree* Scanner::ReadHeader(const Tree& inRoot)
{
    try
    {
        mDefinitionVersion = inRoot.get<std::string>("version", std::string());
        // A "self" with both or neither of "sku" and "product_id" throws here; the catch then
        // answers no entries, and the macros after it go unread.
        if (const Tree* self = FindMember(inRoot, "self"))
            mSelfKey = ReadProductKey(*self, Tree());
        if (const Tree* macros = FindMember(inRoot, "macros"))
        {
            for (const Tree::value_type& macro : *macros)
                mMacros[macro.first] = macro.second;
        }
        return &inRoot.get_child("scanner");
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        CLog::Log(kCategory, kLogError, "'scanner' node not found in scanner definition file: ", error.what());
        return nullptr;
    }
}

void Scanner::SortDescriptors()
{
    // stable_sort keeps equal keys in file order, and Find's lower_bound lands on the first of
    // them, so the entry written first is the one answered.
    std::stable_sort(mDescriptors.begin(), mDescriptors.end(),
                     [](const ProductDescriptor& inA, const ProductDescriptor& inB) { return inA.mKey < inB.mKey; });
    for (std::size_t i = 1; i < mDescriptors.size(); ++i)
    {
        if (mDescriptors[i - 1].mKey == mDescriptors[i].mKey)
        {
            CLog::Log(kCategory, kLogError, "Duplicate product in scanner file! ", "sku: ", mDescriptors[i].mKey.mSku,
                      " type: ", mDescriptors[i].mKey.mType);
            // Only the first duplicate pair is logged, and duplicates stay in the list.
            break;
        }
    }
}

void Scanner::ReadEntry(const Tree& inEntry)
{
    // With no macro name, an empty tree stands in, so only the entry's own members count.
    const std::string macroName = inEntry.get<std::string>("macro", std::string());
    Tree noMacro;
    const Tree* macro = &noMacro;
    if (!macroName.empty())
    {
        std::map<std::string, Tree>::const_iterator found = mMacros.find(macroName);
        if (found == mMacros.end())
        {
            const std::string message = "Scanner definition file: Unknown macro " + macroName;
            CLog::Log(kCategory, kLogError, message);
            // This throw is not a ptree_error, so the catch below does not take it and the whole
            // load stops.
            VELMORA_THROW(message);
        }
        macro = &found->second;
    }

    try
    {
        // A ptree_error from here on, such as a bad key or a name in neither the entry nor the
        // macro, skips only this entry, with a warning. Nothing of the entry is stored, since it
        // is pushed only after every read that can throw one.
        const ProductKey key = ReadProductKey(inEntry, *macro);
        ProductDescriptor descriptor(key, std::string(), std::string(), std::string());

        if (const Tree* name = FindMember(inEntry, "name"))
            descriptor.mName = name->data();
        else
            descriptor.mName = macro->get<std::string>("name");

        descriptor.mGetResources = GetBool("get_resources", inEntry, *macro, true);
        descriptor.mVersion = kVersionNotInstalled;
        descriptor.mMacArmPatchNeeded = GetBool("macARM_patch_needed", inEntry, *macro, false);

        if (const Tree* properties = FindMember(*macro, "properties"))
            descriptor.mProperties = *properties;
        // The macro's properties are copied first; put_child then replaces or adds each entry
        // property by name, and treats a key containing "." as a path.
        if (const Tree* properties = FindMember(inEntry, "properties"))
        {
            for (const Tree::value_type& property : *properties)
                descriptor.mProperties.put_child(property.first, property.second);
        }

        // Name and properties are set before these expansions because ExpandPlaceholders reads
        // them from the descriptor; the uninstaller text is cut at each ";".
        SplitString(GetExpandedString("uninstaller", inEntry, *macro, descriptor), descriptor.mUninstallerPaths, ";",
                    false, std::numeric_limits<std::size_t>::max());
        descriptor.mUninstallerMinVersion = GetExpandedString("uninstaller_min_version", inEntry, *macro, descriptor);
        descriptor.mPrefsPath = GetExpandedString("prefs_path", inEntry, *macro, descriptor);

        descriptor.CheckUninstaller();
        mDescriptors.push_back(descriptor);

        // operator[] makes the set on first use; a second entry with the same key adds its rules
        // to that same set.
        VersionFinderSet& rules = mRuleSets[key];
        // Platform rules go in before the common ones, and VersionFinderSet stops at the first
        // finder that finds a version. So on platform "mac", "rules_mac" is tried before "rules".
        if (!mPlatform.empty())
            AddRules(rules, "rules_" + mPlatform, inEntry, *macro, descriptor);
        AddRules(rules, "rules", inEntry, *macro, descriptor);

        CLog::Log(kCategory, kLogInfo, rules.Size(), " scan rules to find (", key.mSku, ",", key.mType, ")");
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        CLog::Log(kCategory, kLogWarning, "Bad scanner definition for product '",
                  inEntry.get<std::string>("name", std::string()), "': ", error.what());
    }
}

void Scanner::AddRules(VersionFinderSet& ioSet, const std::string& inListKey, const Tree& inEntry, const Tree& inMacro,
                       const ProductDescriptor& inDescriptor)
{
    const Tree* rules = FindSetting(inListKey, inEntry, inMacro);
    if (rules == nullptr)
        return;
    for (const Tree::value_type& rule : *rules)
        AddRule(ioSet, rule.second, inDescriptor);
}

void Scanner::AddRule(VersionFinderSet& ioSet, const Tree& inRule, const ProductDescriptor& inDescriptor)
{
    // Only the rule's first member is read: its name is the kind and its value the definition.
    if (inRule.empty())
        return;
    const std::string& kind = inRule.begin()->first;
    const Tree& definition = inRule.begin()->second;

    if (kind == "file")
    {
        ioSet.Add(std::make_unique<FileVersionFinder>(ExpandPlaceholders(definition.data(), inDescriptor)));
    }
    else if (kind == "json")
    {
        ioSet.Add(std::make_unique<JsonVersionFinder>(ExpandPlaceholders(definition.data(), inDescriptor)));
    }
    else if (kind == "regkey")
    {
        // Example: ["A\\B\\C", "Version"] is accepted, and an empty third string is added below.
        if (definition.size() != 2 && definition.size() != 3)
        {
            CLog::Log(kCategory, kLogWarning, "Missing a string in RegkeyVersionFinder definition in json '", kind,
                      "'");
            return;
        }
        std::vector<std::wstring> texts;
        for (const Tree::value_type& text : definition)
            texts.push_back(Utf8ToWide(text.second.data()));
        if (texts.size() == 2)
            texts.emplace_back();
        ioSet.Add(std::make_unique<RegKeyVersionFinder>(texts[0], texts[1], texts[2]));
    }
    else
    {
        CLog::Log(kCategory, kLogWarning, "Could not add Unknown Rule '", kind, "'");
    }
}

ProductKey Scanner::ReadProductKey(const Tree& inEntry, const Tree& inMacro)
{
    boost::optional<int> productId;
    if (const Tree* node = FindMember(inEntry, "product_id"))
        productId = node->get_value_optional<int>();
    if (!productId)
    {
        if (const Tree* node = FindMember(inMacro, "product_id"))
            productId = node->get_value_optional<int>();
    }

    const Tree* sku = FindSetting("sku", inEntry, inMacro);

    // Exactly one of the two must be present, even when one comes from the entry and the other
    // from the macro. Example: product_id 42 with no sku and no "type" gives mSku "42" and type
    // kProductTypeSoft.
    if (static_cast<bool>(productId) == (sku != nullptr))
        throw boost::property_tree::ptree_error("product requires product_id (int) OR sku (string).");

    ProductKey key;
    key.mSku = productId ? std::to_string(*productId) : sku->data();
    const Tree* type = FindSetting("type", inEntry, inMacro);
    key.mType = type != nullptr ? type->data() : std::string(kProductTypeSoft);
    return key;
}

bool Scanner::GetBool(const std::string& inKey, const Tree& inEntry, const Tree& inMacro, bool inDefault)
{
    for (const Tree* node : {FindMember(inEntry, inKey), FindMember(inMacro, inKey)})
    {
        if (node == nullptr)
            continue;
        // A value that does not read as a Boolean is skipped, so the macro's value or the default
        // answers.
        boost::optional<bool> value = node->get_value_optional<bool>();
        if (value)
            return *value;
    }
    return inDefault;
}

std::string Scanner::GetExpandedString(const std::string& inKey, const Tree& inEntry, const Tree& inMacro,
                                       const ProductDescriptor& inDescriptor) const
{
    const Tree* node = FindSetting(inKey, inEntry, inMacro);
    if (node == nullptr)
        return std::string();

    std::string text = node->data();
    // An object is keyed by platform words. Example: {"mac": "<pf64>/App"} on platform "mac" gives
    // "<pf64>/App"; on any other platform the object's own empty data is kept.
    if (!node->empty())
    {
        const Tree* forPlatform = FindMember(*node, mPlatform);
        if (forPlatform != nullptr && !forPlatform->data().empty())
            text = forPlatform->data();
    }
    // Path macros go first, so a path token inside a name or property value is left unexpanded.
    return ExpandPlaceholders(ExpandPathMacros(text), inDescriptor);
}

std::string Scanner::ExpandPlaceholders(const std::string& inText, const ProductDescriptor& inDescriptor)
{
    std::string text = inText;
    std::string::size_type position = 0;
    while ((position = text.find('<', position)) != std::string::npos)
    {
        const std::string::size_type close = text.find('>', position + 1);
        if (close == std::string::npos)
            break;
        // Example: in "<a<name>" the word is "a<name", which is unknown, so the scan resumes after
        // the '>' and the inner "<name>" stays as it is.
        const std::string word = text.substr(position + 1, close - position - 1);

        bool replaced = true;
        std::string replacement;
        if (word == "name")
            replacement = inDescriptor.mName;
        else if (word == "sku" || word == "product_id")
            replacement = inDescriptor.mKey.mSku;
        else if (word == "type")
            replacement = inDescriptor.mKey.mType;
        else if (inDescriptor.mProperties.count(word) == 1)
            replacement = inDescriptor.mProperties.find(word)->second.data();
        else
            replaced = false;

        if (replaced)
        {
            text.replace(position, close - position + 1, replacement);
            // The inserted text is not rescanned. Example: "<name>_<x>" with name "App" gives
            // "App_<x>".
            position += replacement.size();
        }
        else
        {
            position = close + 1;
        }
    }
    return text;
}

bool Scanner::HasProduct(const ProductKey& inKey) const
{
    return mRuleSets.find(inKey) != mRuleSets.end();
}

const VersionFinderSet* Scanner::GetRuleSet(const ProductKey& inKey) const
{
    std::map<ProductKey, VersionFinderSet>::const_iterator found = mRuleSets.find(inKey);
    return found != mRuleSets.end() ? &found->second : nullptr;
}

ProductDescriptor Scanner::Find(const ProductKey& inKey)
{
    CLog::Log(kCategory, kLogInfo, "Searching for (", inKey.mSku, ", ", inKey.mType, ")");

    std::vector<ProductDescriptor>::iterator found = std::lower_bound(
        mDescriptors.begin(), mDescriptors.end(), inKey,
        [](const ProductDescriptor& inDescriptor, const ProductKey& inKey) { return inDescriptor.mKey < inKey; });
    // For an unknown key, a new descriptor is answered and nothing is stored.
    if (found == mDescriptors.end() || found->mKey != inKey)
        return ProductDescriptor(inKey, std::string(), kVersionNotInstalled, std::string());

    // The stored descriptor is updated in place before a copy is returned, so GetDescriptors shows
    // the version just found.
    found->mVersion = kVersionNotInstalled;
    std::map<ProductKey, VersionFinderSet>::iterator rules = mRuleSets.find(inKey);
    if (rules != mRuleSets.end())
    {
        bool exists = false;
        rules->second.FindVersion(found->mVersion, exists);
        CLog::Log(kCategory, kLogInfo, "Searching for ", inKey.mSku, ", Found ", found->mName, "/", found->mVersion);
    }
    found->CheckUninstaller();
    return *found;
}

const std::vector<ProductDescriptor>& Scanner::ScanAll()
{
    CTiming timing("Complete Scan", kLogInfo, true, "timing");
    CLog::Log(kCategory, kLogInfo, "Complete Scan");
    // Descriptors that share a key run the same shared rule set.
    for (ProductDescriptor& descriptor : mDescriptors)
    {
        descriptor.mVersion = kVersionNotInstalled;
        std::map<ProductKey, VersionFinderSet>::iterator rules = mRuleSets.find(descriptor.mKey);
        if (rules != mRuleSets.end())
        {
            bool exists = false;
            rules->second.FindVersion(descriptor.mVersion, exists);
        }
        descriptor.CheckUninstaller();
    }
    return mDescriptors;
}

} // namespace UpdateManager
} // namespace Velmora
