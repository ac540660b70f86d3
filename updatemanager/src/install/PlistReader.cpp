/*
 * Reads an XML property list and answers string values from its top-level dictionary, along with a
 * normalised bundle version. The constructor keeps two copies of the file: mBuffer, which the
 * parse changes and which the document's nodes point into, and mSource, the text as read, from
 * which GetText rebuilds an element's text at the same offset. FindValueNode scans the dictionary
 * for a "key" element, and GetString takes the node after it when that node is a "string" element.
 * GetBundleVersion reads one of two keys and normalises the result, with ReadUnsigned parsing each
 * part.
 */
#include "updatemanager/src/install/PlistReader.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "basictools/Log.h"
#include "basictools/StringTools.h"
#include "basictools/xml_tools.h"

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "update_manager";

bool NameIs(const rapidxml::xml_node<char>* inNode, const char* inName)
{
    const std::size_t length = std::strlen(inName);
    return inNode->name_size() == length && std::memcmp(inNode->name(), inName, length) == 0;
}

// Reads a leading unsigned decimal number as strtoul does (blanks skipped, digits up to the
// first other character). False when there is no number or it overflows.
bool ReadUnsigned(const std::string& inText, unsigned long& outValue)
{
    const char* start = inText.c_str();
    // strtoul would also take a sign ("-1" wraps to the largest value): only digits count.
    const char* first = start;
    // For example, " 12x" reads as 12, while "-1" and "" are refused, and a value beyond the
    // unsigned long range is refused through ERANGE.
    while (*first != '\0' && std::isspace(static_cast<unsigned char>(*first)))
        ++first;
    if (!std::isdigit(static_cast<unsigned char>(*first)))
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(start, &end, 10);
    if (end == start || errno == ERANGE)
        return false;
    outValue = value;
    return true;
}

} // namespace

PlistReader::PlistReader(const std::string& inPath) : mDocument(new rapidxml::xml_document<char>())
{
    // Read and parsed as LoadXmlFile does, keeping the file's text, which the parse changes.
    mSource = ReadFileContent(inPath);
    if (mSource.empty())
        return;
    mBuffer = mSource;
    try
    {
        ParseXmlText(inPath, *mDocument, mBuffer, false);
    }
    catch (const std::exception& error)
    {
        CLog::Log(kCategory, kLogWarning, "Property list not read: ", error.what());
        // Clearing drops whatever the failed parse had built; mDictionary stays null, so every
        // lookup answers null or the default.
        mDocument->clear();
        return;
    }

    // Only the first "plist" element is examined, and within it only the first "dict" child; a
    // "plist" without a "dict" ends the search with no dictionary.
    for (rapidxml::xml_node<char>* node = mDocument->first_node(); node != nullptr; node = node->next_sibling())
    {
        if (!NameIs(node, "plist"))
            continue;
        for (rapidxml::xml_node<char>* child = node->first_node(); child != nullptr; child = child->next_sibling())
        {
            if (NameIs(child, "dict"))
            {
                mDictionary = child;
                break;
            }
        }
        break;
    }
}

PlistReader::~PlistReader() = default;

const rapidxml::xml_node<char>* PlistReader::FindValueNode(const std::string& inKey) const
{
    if (mDictionary == nullptr)
        return nullptr;
    for (const rapidxml::xml_node<char>* child = mDictionary->first_node(); child != nullptr;
         child = child->next_sibling())
    {
        // Only element nodes named "key" are compared, so when a key is listed twice the first one
        // wins; the next sibling is returned whatever its type, and callers check its name.
        if (child->type() == rapidxml::node_element && NameIs(child, "key") && GetText(child) == inKey)
            return child->next_sibling();
    }
    return nullptr;
}

std::string PlistReader::GetString(const std::string& inKey, const std::string& inDefault) const
{
    const rapidxml::xml_node<char>* value = FindValueNode(inKey);
    if (value != nullptr && NameIs(value, "string"))
        return GetText(value);
    return inDefault;
}

std::string PlistReader::GetText(const rapidxml::xml_node<char>* inNode) const
{
    if (inNode == nullptr)
        return std::string();
    if (inNode->type() != rapidxml::node_element)
        return std::string(inNode->value(), inNode->value_size());
    // The parse leaves every name where the file had it, right after its "<".
    const char* name = inNode->name();
    // The name lies one byte past its "<", at the same offset in mSource as in mBuffer, so a name
    // at offset 41 of mBuffer sends offset 40 to ElementText. A name outside mBuffer falls back to
    // the parsed value.
    if (name <= mBuffer.data() || name >= mBuffer.data() + mBuffer.size())
        return std::string(inNode->value(), inNode->value_size());
    return ElementText(mSource, static_cast<std::size_t>(name - mBuffer.data()) - 1);
}

const rapidxml::xml_node<char>* PlistReader::FindChild(const rapidxml::xml_node<char>* inParent,
                                                       const std::string& inName, std::string& outName)
{
    if (inParent == nullptr)
        return nullptr;
    for (const rapidxml::xml_node<char>* child = inParent->first_node(); child != nullptr;
         child = child->next_sibling())
    {
        if (child->type() == rapidxml::node_element && NameIs(child, inName.c_str()))
        {
            outName.assign(child->name(), child->name_size());
            return child;
        }
    }
    // outName is left as it was when no child matches.
    return nullptr;
}

std::string NormaliseBundleVersion(const std::string& inVersion)
{
    std::vector<std::string> parts;
    SplitString(inVersion, parts, ".", false, std::numeric_limits<std::size_t>::max());
    if (parts.size() < 3)
        return std::string();

    // Each of the first three parts must start with digits, so "1.2.3beta" gives "1.2.3" while
    // "1.2.x" gives "". A fourth part is kept only when it is numeric, so "1.2.3.x" gives "1.2.3".
    unsigned long numbers[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
    {
        if (!ReadUnsigned(parts[static_cast<std::size_t>(i)], numbers[i]))
            return std::string();
    }
    std::string result =
        std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);

    unsigned long fourth = 0;
    if (parts.size() >= 4 && ReadUnsigned(parts[3], fourth))
        result += "." + std::to_string(fourth);
    return result;
}

std::string GetBundleVersion(const PlistReader& inReader)
{
    std::string version = inReader.GetString("CFBundleVersion", std::string());
    // Only an empty, missing or non-string CFBundleVersion falls back; one that is present but not
    // numeric yields "" from the normalisation.
    if (version.empty())
        version = inReader.GetString("CFBundleShortVersionString", std::string());
    return NormaliseBundleVersion(version);
}

} // namespace UpdateManager
} // namespace Velmora
