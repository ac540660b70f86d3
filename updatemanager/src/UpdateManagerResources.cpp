// The resources-server request and the parser of one product description.

#include "updatemanager/src/UpdateManager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <Poco/URI.h>
#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "basictools/Resources.h"
#include "basictools/StringTools.h"
#include "platform/Sysctl.h"
#include "updatemanager/src/download/HttpClient.h"
#include "updatemanager/src/UpdateManagerInternal.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Velmora {
namespace UpdateManager {

using namespace detail;

// Prepended to every release-notes page that WriteReleaseNotes writes.
const char* const kReleaseNotesStyleSheet = "<style type=\"text/css\"> \n"
                                            "h1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } \n"
                                            "li{font-size:18px;} \n"
                                            "h3{font-size:20px;}\n"
                                            "html{background-color:#f7f7f7;}\n"
                                            "p{font-size:18px;}\n"
                                            "</style>";

namespace {

// Log categories for the server requests and for description parsing.
constexpr const char* kWebCategory = "web";
constexpr const char* kDescriptionCategory = "description";

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(const std::string& inText)
{
    const auto* p = reinterpret_cast<const unsigned char*>(inText.data());
    const auto* end = p + inText.size();
    // ASCII bytes pass one at a time. A lead byte fixes how many continuation bytes follow and
    // which payload bits it carries.
    while (p < end)
    {
        const unsigned char c = *p;
        int follow = 0;
        std::uint32_t code = 0;
        if (c < 0x80)
        {
            ++p;
            continue;
        }
        else if ((c & 0xE0) == 0xC0)
        {
            follow = 1;
            code = c & 0x1F;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            follow = 2;
            code = c & 0x0F;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            follow = 3;
            code = c & 0x07;
        }
        else
        {
            // A continuation byte, or a lead byte of a form longer than four bytes, cannot start a
            // character.
            return false;
        }
        // The whole sequence must fit in the text. A two-byte lead as the last byte leaves end - p
        // = 1, which is not more than follow, so the text is refused.
        if (end - p <= follow)
            return false;
        for (int i = 1; i <= follow; ++i)
        {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Each length has a smallest code point it may encode, and anything below it is an
        // overlong form. A two-byte sequence carrying 0x2F is refused because 0x2F needs only one
        // byte.
        static const std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[follow] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        p += follow + 1;
    }
    return true;
}

// Typographic quotes become plain ones; works on UTF-8 bytes, so valid text stays valid.
std::string PlainQuotes(std::string inText)
{
    inText = ReplaceAll(inText, "\xE2\x80\x9C", "\"");
    inText = ReplaceAll(inText, "\xE2\x80\x9D", "\"");
    inText = ReplaceAll(inText, "\xE2\x80\x98", "'");
    inText = ReplaceAll(inText, "\xE2\x80\x99", "'");
    return inText;
}

// Writes the release-notes file; answers its "file://" address, empty when nothing was written.
std::string WriteReleaseNotes(const ProductData& inProduct, const std::string& inNotes)
{
    const std::string folder = Velmora::Resources::GetInstance()->GetResourcesFolder() + "temp";
    try
    {
        const fs::path destination(folder);
        // Only the last folder level is created; when its parent is missing, nothing is written.
        if (!fs::exists(destination.parent_path()))
            return std::string();
        if (!fs::exists(destination))
            fs::create_directory(destination);

        // There is one page per product, named by type and sku, and it is replaced on each write.
        const fs::path file = destination / (inProduct.mKey.mType + "_" + inProduct.mKey.mSku + ".html");
        std::ofstream out(file.string(), std::ios::out | std::ios::trunc);
        if (!out)
            return std::string();
        out << kReleaseNotesStyleSheet << "\n\n" << PlainQuotes(inNotes);
        out.close();

        std::string address;
        // The address is percent-encoded with no extra reserved characters.
        Poco::URI::encode("file://" + fs::absolute(file).string(), "", address);
        return address;
    }
    catch (const fs::filesystem_error& error)
    {
        // Only file-system errors are caught here; a file that cannot be opened just answers
        // empty.
        CLog::Log(kDescriptionCategory, kLogError, "AddResourceServerInfo", error.what(),
                  DumpField("dest_dir", folder));
    }
    return std::string();
}

// Boost's reader takes "-5" for 2^64 - 5: a size written with a sign is no readable size.
bool HasSign(const std::string& inText)
{
    // Leading white space is skipped first, so " -5" counts as signed too.
    const std::string::size_type first = inText.find_first_not_of(" \t\n\r\f\v");
    return first != std::string::npos && (inText[first] == '-' || inText[first] == '+');
}

boost::optional<std::uint64_t> ReadSize(const pt::ptree& inNode, const char* inKey)
{
    const auto text = inNode.get_optional<std::string>(inKey);
    // A missing or signed size gives no value. The later get_optional still answers none for text
    // that is no number.
    if (!text || HasSign(*text))
        return boost::none;
    return inNode.get_optional<std::uint64_t>(inKey);
}

bool TranslatedFromSysctl()
{
    int value = 0;
    std::size_t size = sizeof(value);
    // On success, the answer is whether the reported value is positive.
    if (Velmora::Platform::SysctlByName("sysctl.proc_translated", &value, &size, nullptr, 0) == 0)
        return value > 0;
    // A name that does not exist (ENOENT) means the process is not translated; any other failure
    // is taken as translated.
    return errno != ENOENT;
}

} // namespace

namespace detail {

// Measures the text until either limit is passed. The reader recurses once per level and keeps
// every value as a tree node, so an answer past them must not reach it.
JsonShape MeasureJson(const std::string& inText, int inMaxDepth, std::int64_t inMaxValues)
{
    // For [1,{"a":true}], the count is the two brackets, 1, the key "a" and true: five values at
    // depth 2.
    JsonShape shape;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    bool inScalar = false; // inside a number or a literal
    // The reader takes the first three bytes for a byte-order mark whenever the first is 0xEF,
    // whatever the other two are: what it reads starts after them.
    const std::size_t start =
        !inText.empty() && static_cast<unsigned char>(inText[0]) == 0xEF ? std::min<std::size_t>(3, inText.size()) : 0;
    for (std::size_t i = start; i < inText.size(); ++i)
    {
        const char c = inText[i];
        // Inside a string only escapes and the closing quote matter, so brackets and commas in
        // text count for nothing.
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        const bool structural = c == '[' || c == '{' || c == ']' || c == '}' || c == ',' || c == ':' || c == '"';
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        // A scalar ends at any structural or blank byte. Its first other byte counts it once,
        // however long it is.
        if (structural || blank)
        {
            inScalar = false;
        }
        else if (!inScalar)
        {
            inScalar = true;
            ++shape.mValues;
        }
        // A quote opens a string, whether a key or a value, and it counts as one value.
        if (c == '"')
        {
            inString = true;
            ++shape.mValues;
        }
        else if (c == '[' || c == '{')
        {
            ++shape.mValues;
            shape.mDepth = std::max(shape.mDepth, ++depth);
        }
        else if ((c == ']' || c == '}') && depth > 0)
        {
            // A bracket that closes nothing is the reader's error, never a level less.
            --depth;
        }
        // The scan stops as soon as a limit is passed, so the result only shows that it is past
        // the limit; it is not an exact count.
        if (shape.mDepth > inMaxDepth || shape.mValues > inMaxValues)
            break;
    }
    return shape;
}

int NestingDepth(const std::string& inText, int inLimit)
{
    // With no value limit, only depth can stop the scan.
    return MeasureJson(inText, inLimit, std::numeric_limits<std::int64_t>::max()).mDepth;
}

} // namespace detail

bool IsProcessTranslated()
{
    return TranslatedFromSysctl();
}

std::string GetArchitectureSuffix()
{
    // A translated process asks for the ARM build; any other asks for intel.
    return TranslatedFromSysctl() ? "?architecture=ARM" : "?architecture=intel";
}

std::string BuildResourcesUrl(const std::string& inServerUrl, const std::string& inType,
                              const std::vector<std::string>& inSkus, const std::string& inPlatform,
                              const std::string& inVersion)
{
    std::string url = inServerUrl;
    // "https://host/" names the same server as "https://host": its "/" is the one before "api".
    if (url.empty() || url.back() != '/')
        url += "/";
    url += "api/resources/";
    url += inType;
    url += "/";
    url += stlutils::join(inSkus.begin(), inSkus.end(), ";");
    if (!inPlatform.empty())
    {
        url += "/";
        url += inPlatform;
    }
    url += "/";
    url += inVersion;
    return url;
}

bool RequestResources(HttpClient& ioClient, const std::string& inUrl, pt::ptree& outTree,
                      const RequestHeaders& inHeaders, const ResourcesLimits& inLimits)
{
    std::stringstream body;
    // Both limits are set before sending, so they apply to this whole request.
    ioClient.SetBodyLimit(inLimits.mMaxBytes);
    ioClient.SetDeadline(inLimits.mDeadline);
    try
    {
        // An exception here comes only from sending; the address as given, without its user
        // information, is logged.
        ioClient.SendRequest(WithListSeparatorsEncoded(inUrl), inHeaders);
    }
    catch (const std::exception& error)
    {
        // An address the URI parser rejects: the server cannot be asked.
        CLog::Log(kWebCategory, kLogError, "Invalid resources request address ", StripUserInfo(inUrl), ": ",
                  error.what());
        return false;
    }
    // A request that did not connect answers false without a log here; the caller reads the
    // client's result.
    if (!ioClient.IsConnected())
        return false;

    try
    {
        // The body is read in full before the result is checked.
        while (ioClient.HasBytesToRead())
            ioClient.ReadChunk(body);
    }
    catch (const std::exception& error)
    {
        CLog::Log(kWebCategory, kLogError, "Failed to get resources: ", error.what());
        return false;
    }

    switch (ioClient.GetResult())
    {
    case kHttpComplete: {
        // The shape check runs on the raw body before read_json, so an answer past the depth or
        // value limit never reaches the recursive reader.
        const detail::JsonShape shape = detail::MeasureJson(body.str(), inLimits.mMaxDepth, inLimits.mMaxValues);
        if (shape.mDepth > inLimits.mMaxDepth)
        {
            CLog::Log(kWebCategory, kLogError, "Invalid json format Response: nested deeper than ", inLimits.mMaxDepth,
                      " levels");
            return false;
        }
        if (shape.mValues > inLimits.mMaxValues)
        {
            CLog::Log(kWebCategory, kLogError, "Invalid json format Response: more than ", inLimits.mMaxValues,
                      " values");
            return false;
        }
    }
        // Once the shape checks pass, the complete case continues into the parse below.
        try
        {
            // read_json consumes the stream, while str() still gives the whole text for the debug
            // log.
            pt::read_json(body, outTree);
            return true;
        }
        catch (const pt::ptree_error& error)
        {
            CLog::Log(kWebCategory, kLogError, "Invalid json format Response: ", error.what());
        }
        catch (...)
        {
            CLog::Log(kWebCategory, kLogError, "Fatal error reading json response.");
        }
        // Any parse failure also logs the received text, cut to kMaxLoggedBody.
        CLog::Log(kWebCategory, kLogDebug, "Received:\n", TextForLog(body.str(), HttpClient::kMaxLoggedBody));
        return false;
    case kHttpInterrupted:
        CLog::Log(kWebCategory, kLogError, "Failed to get resources, connection interrupted.");
        return false;
    default:
        CLog::Log(kWebCategory, kLogError, "Failed to get resources. Unknown error.");
        return false;
    }
}

void UpdateManager::QueryResourcesServer(const SkusByType& inSkusByType, const std::string& inPlatform)
{
    try
    {
        // One client serves every request in turn.
        HttpClient client;
        for (const auto& group : inSkusByType)
        {
            const std::string& type = group.first;
            const std::string url =
                BuildResourcesUrl(mServerUrl, type, group.second, inPlatform, "latest") + GetArchitectureSuffix();
            pt::ptree tree;
            if (RequestResources(client, url, tree, mRequestHeaders, mResourcesLimits))
            {
                const auto resources = tree.get_child_optional("resources");
                // An answer without a resources member is skipped without a log.
                if (!resources)
                    continue;
                for (const auto& member : *resources)
                {
                    const pt::ptree& description = member.second;
                    const std::string sku = description.get<std::string>("product_sku", "");
                    const std::string id = description.get<std::string>("product_id", "");
                    if (sku.empty() && id.empty())
                        continue;
                    // The product id is tried before the sku, both under the group's type.
                    auto found = mProducts.find(ProductKey(id, type));
                    if (found == mProducts.end())
                        found = mProducts.find(ProductKey(sku, type));
                    if (found == mProducts.end())
                    {
                        ManagerLog(kLogError, "Server gave an unknown sku/product_id: ", DumpField("sku", sku),
                                   DumpField("product_id", id));
                        continue;
                    }
                    // A description that fails to parse is logged, and the next one is read.
                    if (!AddResourceServerInfo(found->second, description))
                        ManagerLog(kLogWarning, " Could not get product information for ", found->second.mKey.mSku,
                                   ": invalid description data");
                }
            }
            else if (client.GetResult() == kHttpConnectionFailed || client.GetResult() == kHttpNoResult)
            {
                // No result: the request could not even be sent (an address the parser rejects).
                ManagerLog(kLogError, " Could not connect to resources server.");
                // A failure to connect ends the whole query, and the remaining types are not
                // asked.
                break;
            }
            else
            {
                // Any other failure, such as an incomplete result or bad JSON, moves on to the
                // next type.
                ManagerLog(kLogError, " Could not get product information for ",
                           stlutils::join(group.second.begin(), group.second.end(), ";"),
                           ": invalid response (no response or invalid json format");
            }
        }
    }
    catch (const std::exception& error)
    {
        // Whatever the answer held, the product keeps the description it had.
        ManagerLog(kLogError, " Could not query resources server: ", error.what());
    }
}

namespace {

// The values a description gives the product, read in full before any is stored.
struct DescribedValues
{
    bool mReadName = false; // a product that has a name keeps it
    std::string mName;
    std::string mPermalink;
    std::string mVersion;
    std::string mProductPage;
    std::string mFaqPage;
    std::string mBuyPage;
    std::string mResourcesPage;
};

DescribedValues ReadDescribedValues(const ProductData& inProduct, const pt::ptree& inDescription)
{
    DescribedValues values;
    // The name is required from the server only when the product has none yet.
    values.mReadName = inProduct.mName.empty();
    if (values.mReadName)
        values.mName = inDescription.get<std::string>("name");
    // Permalink and version are required: get without a default throws when either is absent.
    values.mPermalink = inDescription.get<std::string>("permalink");
    values.mVersion = inDescription.get<std::string>("version");
    values.mProductPage = inDescription.get<std::string>("links.product_page.href", "");
    values.mFaqPage = inDescription.get<std::string>("links.faq_page.href", "");
    values.mBuyPage = inDescription.get<std::string>("links.buy.href", "");
    values.mResourcesPage = inDescription.get<std::string>("links.product_resources.href", "");
    // Without a product_page link, resources_site_link becomes required.
    if (values.mProductPage.empty())
        values.mProductPage = inDescription.get<std::string>("resources_site_link");
    return values;
}

// Writes the release notes beside the product's files; the address of the written page, empty
// when there are none or they are no UTF-8.
std::string ReadReleaseNotes(const ProductData& inProduct, const pt::ptree& inDescription)
{
    // Notes that are missing or empty give no page.
    const std::string notes = inDescription.get<std::string>("release_notes_html", "");
    if (notes.empty())
        return std::string();
    if (IsValidUtf8(notes))
        return WriteReleaseNotes(inProduct, notes);
    CLog::Log(kDescriptionCategory, kLogError, "AddResourceServerInfo", "release notes of ", inProduct.mKey.mSku,
              " are not UTF-8: not written");
    return std::string();
}

// Platform versions and the 64-bit rule.
void ReadPlatform(ProductData& ioProduct, const pt::ptree& inDescription, const std::string& inVersion)
{
    ioProduct.mPlatformMinVersion = inDescription.get<std::string>("platform_min_version", "");
    ioProduct.mPlatformMaxVersion = inDescription.get<std::string>("platform_max_version", "");
    ioProduct.mPlatformDisplayVersion = inDescription.get<std::string>("platform_display_version", "");

    bool is64Bit = false;
    // The 64-bit rule comes from the product's own properties, not from the description.
    const auto only64 = ioProduct.mProperties.get_optional<bool>("64bit_only");
    if (only64 && *only64)
    {
        is64Bit = true;
    }
    else
    {
        const std::string first64 = ioProduct.mProperties.get<std::string>("first_64bit_only", "");
        // Otherwise, a version at or past first_64bit_only, as compared by VersionToNumber, makes
        // the product 64-bit.
        if (!first64.empty() && VersionToNumber(inVersion) >= VersionToNumber(first64))
            is64Bit = true;
    }
    ioProduct.mIs64Bit = is64Bit;
    // "10.15" becomes "10.15 64 bit", while a text that already contains "64" is left as it is.
    if (is64Bit && ioProduct.mPlatformDisplayVersion.find("64") == std::string::npos)
        ioProduct.mPlatformDisplayVersion += " 64 bit";
}

void StoreDescribedValues(const DescribedValues& inValues, const std::string& inReleaseNotesUrl, ProductData& ioProduct)
{
    // The name is written only when it was read, so an existing name is kept.
    if (inValues.mReadName)
        ioProduct.mName = inValues.mName;
    ioProduct.mPermalink = inValues.mPermalink;
    ioProduct.mLatestVersion = inValues.mVersion;
    ioProduct.mProductPageUrl = inValues.mProductPage;
    ioProduct.mBuyUrl = inValues.mBuyPage;
    ioProduct.mReleaseNotesUrl = inReleaseNotesUrl;
    ioProduct.mProductResourcesUrl = inValues.mResourcesPage;
    ioProduct.mFaqUrl = inValues.mFaqPage;
}

// The number before the version's first dot; raises when that text is not wholly a decimal number.
int MajorVersion(const std::string& inVersion)
{
    // Without a dot, the whole version is the major part; "12.3.1" gives 12.
    const std::string major = inVersion.substr(0, inVersion.find('.'));
    std::size_t used = 0;
    // stoi throws on text with no leading number, an empty version included, and on values outside
    // int. stoi skips leading white space, so the front check refuses " 12".
    const int majorNumber = std::stoi(major, &used, 10);
    // The whole text must be the number: "3abc" is no major version.
    if (used != major.size() || std::isspace(static_cast<unsigned char>(major.front())))
        throw std::invalid_argument("major version is not a decimal number: " + major);
    return majorNumber;
}

// Keeps the components that can be fetched and installed; a malformed one raises (the ones before
// it stay).
void ReadComponents(const pt::ptree& inDescription, std::vector<ProductComponent>& outComponents)
{
    // The list is emptied first, so a description without components leaves the product with none.
    outComponents.clear();
    const auto components = inDescription.get_child_optional("components");
    if (!components)
        return;
    for (const auto& member : *components)
    {
        const pt::ptree& node = member.second;
        ProductComponent component;
        // Name, permalink, checksum, hash, kind and size are required; only version has a default.
        component.mName = node.get<std::string>("name");
        component.mPermalink = node.get<std::string>("permalink");
        component.mChecksum = node.get<std::string>("checksum");
        component.mHash = node.get<std::string>("hash");
        component.mVersion = node.get<std::string>("version", "");
        component.mKind = node.get<std::string>("kind");
        const std::string sizeText = node.get<std::string>("size");
        // The size is read as text first, because a signed size would otherwise wrap to a huge
        // unsigned value.
        if (HasSign(sizeText))
            throw pt::ptree_bad_data("a size with a sign is no unsigned number", sizeText);
        component.mSize = node.get<std::uint64_t>("size");
        // A required field that is present but empty drops the component without a log, and so
        // does the kind "kxd".
        if (!component.mPermalink.empty() && !component.mChecksum.empty() && !component.mHash.empty() &&
            !component.mKind.empty() && component.mKind != "kxd")
            outComponents.push_back(component);
    }
}

} // namespace

bool AddResourceServerInfo(ProductData& ioProduct, const pt::ptree& inDescription)
{
    try
    {
        // The sku is required. The description is accepted when its sku or its product id equals
        // the product's key sku.
        const std::string sku = inDescription.get<std::string>("product_sku");
        const std::string id = inDescription.get<std::string>("product_id", "");
        if (sku != ioProduct.mKey.mSku && id != ioProduct.mKey.mSku)
            return false;

        // Reading the described values first means a missing required field throws before any of
        // them is stored.
        const DescribedValues values = ReadDescribedValues(ioProduct, inDescription);
        // The release notes are written to disk before the remaining fields are read.
        const std::string releaseNotesUrl = ReadReleaseNotes(ioProduct, inDescription);
        // ReadPlatform stores the platform fields and the 64-bit flag on the product directly.
        ReadPlatform(ioProduct, inDescription, values.mVersion);
        const auto size = ReadSize(inDescription, "size");
        // A missing or signed size is stored as 0.
        ioProduct.mSize = size ? *size : 0;
        ioProduct.mChecksum = inDescription.get<std::string>("checksum", "");
        StoreDescribedValues(values, releaseNotesUrl, ioProduct);
        // The major version is parsed after the other values are stored. A version that is not
        // numeric throws into the catch below, and the call answers false.
        ioProduct.mMajorVersion = MajorVersion(values.mVersion);
        ioProduct.mServerSku = sku;
        // A missing params member becomes an empty tree.
        ioProduct.mParams = inDescription.get_child("params", pt::ptree());
        ReadComponents(inDescription, ioProduct.mComponents);
        return true;
    }
    catch (const std::exception& error)
    {
        // A tree error, or a "version" whose major part is no number (or out of range).
        CLog::Log(kDescriptionCategory, kLogError, "AddResourceServerInfo", "Parse error: ", error.what());
    }
    return false;
}

} // namespace UpdateManager
} // namespace Velmora
