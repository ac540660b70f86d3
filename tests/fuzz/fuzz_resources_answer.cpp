// The resources server's answer as RequestResources and QueryResourcesServer take it: the nesting
// measure, the JSON read, then each description of "resources" given to AddResourceServerInfo.

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "FuzzSupport.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/UpdateManagerInternal.h"

namespace pt = boost::property_tree;
using namespace Velmora::UpdateManager;

namespace {

int TreeDepth(const pt::ptree& inTree)
{
    int deepest = 0;
    for (const auto& child : inTree)
        deepest = std::max(deepest, TreeDepth(child.second));
    return deepest + (inTree.empty() ? 0 : 1);
}

bool HasSign(const std::string& inText)
{
    const auto first = inText.find_first_not_of(" \t\n\r\f\v");
    return first != std::string::npos && (inText[first] == '-' || inText[first] == '+');
}

void CheckDescribed(const ProductData& inProduct, const pt::ptree& inDescription)
{
    FUZZ_CHECK(inProduct.mLatestVersion == inDescription.get<std::string>("version"));
    FUZZ_CHECK(inProduct.mPermalink == inDescription.get<std::string>("permalink"));
    FUZZ_CHECK(inProduct.mServerSku == inDescription.get<std::string>("product_sku"));
    // The size is the description's when it is an unsigned number, else 0.
    const auto sizeText = inDescription.get_optional<std::string>("size");
    const auto size = inDescription.get_optional<std::uint64_t>("size");
    if (sizeText && size && !HasSign(*sizeText))
        FUZZ_CHECK(inProduct.mSize == *size);
    else
        FUZZ_CHECK(inProduct.mSize == 0);
    // Only fetchable components are kept, each with its description's size.
    const auto components = inDescription.get_child_optional("components");
    FUZZ_CHECK(components || inProduct.mComponents.empty());
    if (components)
        FUZZ_CHECK(inProduct.mComponents.size() <= components->size());
    for (const ProductComponent& component : inProduct.mComponents)
    {
        FUZZ_CHECK(!component.mPermalink.empty() && !component.mChecksum.empty() && !component.mHash.empty());
        FUZZ_CHECK(!component.mKind.empty() && component.mKind != "kxd");
    }
    // No resources folder in this program: no release-notes file, no address of one.
    FUZZ_CHECK(inProduct.mReleaseNotesUrl.empty());
    if (inProduct.mIs64Bit)
        FUZZ_CHECK(inProduct.mPlatformDisplayVersion.find("64") != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    const std::string body = fuzzsupport::AsText(inData, inSize);
    const ResourcesLimits limits;
    const int depth = detail::NestingDepth(body, limits.mMaxDepth);
    FUZZ_CHECK(depth >= 0 && depth <= limits.mMaxDepth + 1);
    if (depth > limits.mMaxDepth)
        return 0;

    pt::ptree tree;
    try
    {
        std::istringstream in(body);
        pt::read_json(in, tree);
    }
    catch (const pt::ptree_error&)
    {
        return 0;
    }
    // What the measure let through is no deeper than it said.
    FUZZ_CHECK(TreeDepth(tree) <= depth);

    const auto resources = tree.get_child_optional("resources");
    if (!resources)
        return 0;
    for (const auto& member : *resources)
    {
        const pt::ptree& description = member.second;
        const std::string sku = description.get<std::string>("product_sku", "");
        const std::string id = description.get<std::string>("product_id", "");
        if (sku.empty() && id.empty())
            continue;
        ProductData product;
        product.mKey = ProductKey(sku.empty() ? id : sku, "soft");
        const bool added = AddResourceServerInfo(product, description);
        if (added)
            CheckDescribed(product, description);
        // A second reading of the same description gives the same product.
        ProductData again;
        again.mKey = product.mKey;
        FUZZ_CHECK(AddResourceServerInfo(again, description) == added);
        if (added)
        {
            FUZZ_CHECK(again.mSize == product.mSize && again.mComponents.size() == product.mComponents.size());
            FUZZ_CHECK(again.mMajorVersion == product.mMajorVersion && again.mName == product.mName);
        }
    }
    return 0;
}
