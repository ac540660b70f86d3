// A property list read by PlistReader from a file, as the file version finder reads an
// application's "Contents/Info.plist", and its bundle version normalised by GetBundleVersion.
//
// An input that begins with "*" stands for a larger file, so that runs reach past the 64 KiB an
// input may have (a list 100,000 levels deep is 1.5 MB): "*N" and a line feed, then four pieces
// separated by line feeds: head, open, close and tail; the file is the head, N times the open piece,
// N times the close piece and the tail (N at most 200,000, the file at most 2 MiB).

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "VersionChecks.h"
#include "basictools/xml_tools.h"
#include "updatemanager/src/install/PlistReader.h"

using namespace Velmora::UpdateManager;

namespace {

std::string Expand(const std::string& inInput)
{
    if (inInput.empty() || inInput[0] != '*')
        return inInput;
    const std::vector<std::string> lines = fuzzsupport::Split(inInput.substr(1), '\n');
    if (lines.size() < 5)
        return inInput;
    const unsigned long count = std::strtoul(lines[0].c_str(), nullptr, 10);
    const std::string& open = lines[2];
    const std::string& close = lines[3];
    const std::size_t piece = open.size() + close.size();
    if (count > 200000 || (piece > 0 && count > (std::size_t(2) << 20) / piece))
        return inInput;
    std::string text = lines[1];
    text.reserve(text.size() + count * piece + lines[4].size());
    for (unsigned long i = 0; i < count; ++i)
        text += open;
    for (unsigned long i = 0; i < count; ++i)
        text += close;
    return text + lines[4];
}

// Valid UTF-8 of characters XML allows: what the reader's texts are made of.
bool IsXmlText(const std::string& inText)
{
    for (std::size_t i = 0; i < inText.size();)
    {
        const unsigned char lead = static_cast<unsigned char>(inText[i]);
        const std::size_t length = lead < 0x80         ? 1
                                   : (lead >> 5) == 6  ? 2
                                   : (lead >> 4) == 14 ? 3
                                   : (lead >> 3) == 30 ? 4
                                                       : 0;
        if (length == 0 || i + length > inText.size())
            return false;
        if (length == 1 && lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r')
            return false;
        for (std::size_t k = 1; k < length; ++k)
        {
            if ((static_cast<unsigned char>(inText[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

// Deepest element level of a document, walked without recursion.
int DocumentDepth(const rapidxml::xml_node<char>* inTop)
{
    int deepest = 0;
    std::vector<std::pair<const rapidxml::xml_node<char>*, int>> pending;
    for (const auto* node = inTop->first_node(); node != nullptr; node = node->next_sibling())
        pending.emplace_back(node, 1);
    while (!pending.empty())
    {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->type() != rapidxml::node_element)
            continue;
        deepest = std::max(deepest, depth);
        for (const auto* child = node->first_node(); child != nullptr; child = child->next_sibling())
            pending.emplace_back(child, depth + 1);
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    static const std::string path = fuzzsupport::SandboxFolder() + "/Info.plist";
    const std::string content = Expand(fuzzsupport::AsText(inData, inSize));
    fuzzsupport::WriteFile(path, content);

    const PlistReader reader(path);
    const std::string version = GetBundleVersion(reader);
    fuzzsupport::CheckNormalisedVersion(version);
    if (!reader.HasDictionary())
    {
        FUZZ_CHECK(version.empty());
        FUZZ_CHECK(reader.FindValueNode("CFBundleVersion") == nullptr);
        return 0;
    }
    // Nothing past the bounds is kept: the file's size, the depth the parser went to, a NUL.
    FUZZ_CHECK(content.size() <= kMaxFileContentSize);
    FUZZ_CHECK(content.find('\0') == std::string::npos);
    const rapidxml::xml_node<char>* top = reader.GetDictionary();
    while (top->parent() != nullptr)
        top = top->parent();
    FUZZ_CHECK(DocumentDepth(top) <= kMaxXmlDepth);

    // The version comes from "CFBundleVersion", else from "CFBundleShortVersionString".
    const std::string bundle = reader.GetString("CFBundleVersion", std::string());
    const std::string shortVersion = reader.GetString("CFBundleShortVersionString", std::string());
    FUZZ_CHECK(version == NormaliseBundleVersion(bundle.empty() ? shortVersion : bundle));
    // A value found is the element right after its key, inside the dictionary; every text is
    // characters XML allows, and a string's text is what GetString gives for its key. Each look-up
    // walks the keys before it: the first few hundred keys say as much as all of them.
    int keys = 0;
    for (const auto* child = reader.GetDictionary()->first_node(); child != nullptr && keys < 256;
         child = child->next_sibling(), ++keys)
    {
        if (child->type() != rapidxml::node_element || child->name_size() != 3 ||
            std::memcmp(child->name(), "key", 3) != 0)
            continue;
        const std::string key = reader.GetText(child);
        FUZZ_CHECK(IsXmlText(key));
        const auto* value = reader.FindValueNode(key);
        FUZZ_CHECK(value == nullptr || value->parent() == reader.GetDictionary());
        if (value != nullptr && value->type() == rapidxml::node_element)
        {
            const std::string text = reader.GetText(value);
            FUZZ_CHECK(IsXmlText(text));
            if (value->name_size() == 6 && std::memcmp(value->name(), "string", 6) == 0)
                FUZZ_CHECK(reader.GetString(key, "\x01") == text);
        }
    }
    std::string name;
    const auto* dict = PlistReader::FindChild(reader.GetDictionary()->parent(), "dict", name);
    FUZZ_CHECK(dict != nullptr && name == "dict");
    return 0;
}
