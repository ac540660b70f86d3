#pragma once
// Minimal reader of XML property lists: string values of the top-level dictionary.
#include <memory>
#include <string>

#include <rapidxml/rapidxml.hpp>

namespace Velmora {
namespace UpdateManager {

class PlistReader
{
public:
    // Loads the file; never throws. A missing, empty or malformed file (logged), or one without a
    // "plist" element holding a "dict", leaves the reader without dictionary.
    explicit PlistReader(const std::string& inPath);
    ~PlistReader();

    PlistReader(const PlistReader&) = delete;
    PlistReader& operator=(const PlistReader&) = delete;

    bool HasDictionary() const { return mDictionary != nullptr; }
    const rapidxml::xml_node<char>* GetDictionary() const { return mDictionary; }

    // The element right after the first "key" element whose text is inKey, or null.
    const rapidxml::xml_node<char>* FindValueNode(const std::string& inKey) const;

    // The text of the value when it is a "string" element, otherwise inDefault.
    std::string GetString(const std::string& inKey, const std::string& inDefault) const;

    // The text of an element of this reader's document as an XML reader reports it: all its text and
    // CDATA pieces, comments left out. The value of any other node.
    std::string GetText(const rapidxml::xml_node<char>* inNode) const;

    // First child element of inParent named inName, or null; outName receives a copy of the name.
    static const rapidxml::xml_node<char>* FindChild(const rapidxml::xml_node<char>* inParent,
                                                     const std::string& inName, std::string& outName);

private:
    std::string mSource; // the file as read: the texts are taken from it
    std::string mBuffer; // the document points into it
    std::unique_ptr<rapidxml::xml_document<char>> mDocument;
    rapidxml::xml_node<char>* mDictionary = nullptr;
};

// The bundle version ("CFBundleVersion", else "CFBundleShortVersionString") normalised to three
// or four decimal parts; empty when it has fewer than three numeric parts.
std::string GetBundleVersion(const PlistReader& inReader);

// The normalisation alone: "01.002.3" -> "1.2.3", "1.2.3.4.5" -> "1.2.3.4", "1.2" -> "".
std::string NormaliseBundleVersion(const std::string& inVersion);

} // namespace UpdateManager
} // namespace Velmora
