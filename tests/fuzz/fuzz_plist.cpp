// A property list read by PlistReader from a file, as the file version finder reads an
// application's "Contents/Info.plist", and its bundle version normalised by GetBundleVersion.

#include "FuzzSupport.h"
#include "VersionChecks.h"
#include "updatemanager/src/install/PlistReader.h"

using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    static const std::string path = fuzzsupport::SandboxFolder() + "/Info.plist";
    fuzzsupport::WriteFile(path, fuzzsupport::AsText(inData, inSize));

    const PlistReader reader(path);
    const std::string version = GetBundleVersion(reader);
    fuzzsupport::CheckNormalisedVersion(version);
    if (!reader.HasDictionary())
    {
        FUZZ_CHECK(version.empty());
        FUZZ_CHECK(reader.FindValueNode("CFBundleVersion") == nullptr);
        return 0;
    }
    // The version comes from "CFBundleVersion", else from "CFBundleShortVersionString".
    const std::string bundle = reader.GetString("CFBundleVersion", std::string());
    const std::string shortVersion = reader.GetString("CFBundleShortVersionString", std::string());
    FUZZ_CHECK(version == NormaliseBundleVersion(bundle.empty() ? shortVersion : bundle));
    // A value found is the element right after its key, inside the dictionary.
    for (const auto* child = reader.GetDictionary()->first_node(); child != nullptr; child = child->next_sibling())
    {
        if (child->type() != rapidxml::node_element || child->name_size() != 3)
            continue;
        const std::string key(child->value(), child->value_size());
        const auto* value = reader.FindValueNode(key);
        FUZZ_CHECK(value == nullptr || value->parent() == reader.GetDictionary());
    }
    std::string name;
    const auto* dict = PlistReader::FindChild(reader.GetDictionary()->parent(), "dict", name);
    FUZZ_CHECK(dict != nullptr && name == "dict");
    return 0;
}
