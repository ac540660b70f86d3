#include "basictools/xml_tools.h"

#include "basictools/Exception.h"
#include "basictools/Log.h"
#include "basictools/SmallFile.h"
#include "basictools/StringTools.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

namespace {

const char* const kDescription = "description";

// Characters from the error position on: stops before a zero byte or a line feed,
// after a ">" (kept), after 100 characters or at the end of the buffer.
std::string ErrorExcerpt(const std::string& inBuffer, const char* inWhere)
{
    std::string excerpt;
    if (inWhere == nullptr || inWhere < inBuffer.data())
        return excerpt;
    std::size_t position = static_cast<std::size_t>(inWhere - inBuffer.data());
    for (; position < inBuffer.size() && excerpt.size() < 100; ++position)
    {
        const char c = inBuffer[position];
        if (c == '\0' || c == '\n')
            break;
        excerpt += c;
        if (c == '>')
            break;
    }
    return excerpt;
}

// A character that XML 1.0 allows in a document.
bool IsXmlCharacter(std::uint32_t inCode)
{
    return inCode == 0x9 || inCode == 0xA || inCode == 0xD || (inCode >= 0x20 && inCode <= 0xD7FF) ||
           (inCode >= 0xE000 && inCode <= 0xFFFD) || (inCode >= 0x10000 && inCode <= 0x10FFFF);
}

bool StartsWith(const std::string& inText, std::size_t inPosition, const char* inPrefix)
{
    return inText.compare(inPosition, std::strlen(inPrefix), inPrefix) == 0;
}

// The reference that starts with the "&" at inPosition: one of the five predefined entities or a
// decimal or hexadecimal character reference to a character XML allows. outEnd is past its ";",
// outCode the character it stands for.
bool ReadReference(const std::string& inText, std::size_t inPosition, std::size_t& outEnd, std::uint32_t& outCode)
{
    static const struct
    {
        const char* mName;
        char mCharacter;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& entity : kEntities)
    {
        if (StartsWith(inText, inPosition, entity.mName))
        {
            outEnd = inPosition + std::strlen(entity.mName);
            outCode = static_cast<unsigned char>(entity.mCharacter);
            return true;
        }
    }
    if (!StartsWith(inText, inPosition, "&#"))
        return false;
    std::size_t position = inPosition + 2;
    const bool hexadecimal = position < inText.size() && inText[position] == 'x';
    if (hexadecimal)
        ++position;
    const std::size_t digitsStart = position;
    std::uint32_t code = 0;
    for (; position < inText.size(); ++position)
    {
        const char c = inText[position];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hexadecimal && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hexadecimal && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            break;
        // Once past the last character the code stays there: it must not wrap around to another.
        if (code <= 0x10FFFF)
            code = code * (hexadecimal ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    if (position == digitsStart || position >= inText.size() || inText[position] != ';' || !IsXmlCharacter(code))
        return false;
    outEnd = position + 1;
    outCode = code;
    return true;
}

bool IsValidReference(const std::string& inText, std::size_t inPosition, std::size_t& outEnd)
{
    std::uint32_t code = 0;
    return ReadReference(inText, inPosition, outEnd, code);
}

void AppendUtf8(std::string& ioText, std::uint32_t inCode)
{
    if (inCode < 0x80)
    {
        ioText += static_cast<char>(inCode);
        return;
    }
    if (inCode < 0x800)
    {
        ioText += static_cast<char>(0xC0 | (inCode >> 6));
    }
    else
    {
        if (inCode < 0x10000)
        {
            ioText += static_cast<char>(0xE0 | (inCode >> 12));
        }
        else
        {
            ioText += static_cast<char>(0xF0 | (inCode >> 18));
            ioText += static_cast<char>(0x80 | ((inCode >> 12) & 0x3F));
        }
        ioText += static_cast<char>(0x80 | ((inCode >> 6) & 0x3F));
    }
    ioText += static_cast<char>(0x80 | (inCode & 0x3F));
}

// Appends characters as an XML reader reports them: each line end (CR LF, or a CR alone) as a LF.
void AppendWithLineFeeds(std::string& ioText, const std::string& inSource, std::size_t inFrom, std::size_t inTo)
{
    for (std::size_t position = inFrom; position < inTo; ++position)
    {
        const char c = inSource[position];
        if (c != '\r')
            ioText += c;
        else if (position + 1 >= inTo || inSource[position + 1] != '\n')
            ioText += '\n';
    }
}

struct XmlProblem
{
    std::string mWhat; // empty: none
    std::size_t mWhere = 0;
};

// A character XML does not allow, or a byte that is not UTF-8.
XmlProblem CheckCharacters(const std::string& inText)
{
    std::size_t position = 0;
    while (position < inText.size())
    {
        const std::size_t start = position;
        std::uint32_t code = 0;
        if (!DecodeUtf8(inText, position, code))
            return {"invalid UTF-8", start};
        if (!IsXmlCharacter(code))
            return {code == 0 ? "a NUL character" : "a character that XML does not allow", start};
    }
    return {};
}

// Past the terminator searched for from inFrom, or the end of the text when there is none (the
// parser then reports the text's end).
std::size_t Past(const std::string& inText, const char* inTerminator, std::size_t inFrom)
{
    const std::size_t found = inText.find(inTerminator, inFrom);
    return found == std::string::npos ? inText.size() : found + std::strlen(inTerminator);
}

// Past a document type declaration, skipped as the parser skips it: to the first ">" outside
// square brackets, which nest.
std::size_t PastDoctype(const std::string& inText, std::size_t inFrom)
{
    std::size_t position = inFrom;
    while (position < inText.size() && inText[position] != '>')
    {
        if (inText[position++] != '[')
            continue;
        for (int depth = 1; depth > 0 && position < inText.size(); ++position)
        {
            if (inText[position] == '[')
                ++depth;
            else if (inText[position] == ']')
                --depth;
        }
    }
    return position < inText.size() ? position + 1 : position;
}

const char* const kBadReference = "a \"&\" that starts no valid reference";

enum class Markup
{
    kComment,
    kData,    // a CDATA section
    kSkipped, // a processing instruction, the document type, another "<!"
    kClosingTag,
    kStartTag,
    kEmptyTag,
    kMalformed // where the parser stops with its error
};

// The parser's own classes of characters, so that a tag ends here where it ends there: an element's
// name runs to a blank, "/", ">" or "?" (quotes, "=" and "<" belong to it), an attribute's name also
// to "<", "=" or "!".
using ParserCharacters = rapidxml::internal::lookup_tables<0>;

std::size_t PastRun(const std::string& inText, std::size_t inPosition, const unsigned char (&inClass)[256])
{
    while (inPosition < inText.size() && inClass[static_cast<unsigned char>(inText[inPosition])] != 0)
        ++inPosition;
    return inPosition;
}

std::size_t PastBlanks(const std::string& inText, std::size_t inPosition)
{
    return PastRun(inText, inPosition, ParserCharacters::lookup_whitespace);
}

// An attribute value from inFrom to its closing quote at inTo: a "&" that starts no valid reference,
// or a "<", which the parser takes but XML does not.
XmlProblem CheckAttributeValue(const std::string& inText, std::size_t inFrom, std::size_t inTo)
{
    std::size_t end = 0;
    for (std::size_t position = inFrom; position < inTo; ++position)
    {
        if (inText[position] == '&' && !IsValidReference(inText, position, end))
            return {kBadReference, position};
        if (inText[position] == '<')
            return {"a \"<\" inside an attribute value", position};
    }
    return {};
}

// The start tag that begins with the "<" at inPosition, read as the parser reads it: a name, then
// attributes (a name, "=", a quoted value) and ">" or "/>".
Markup ReadStartTag(const std::string& inText, std::size_t inPosition, std::size_t& outEnd, XmlProblem& outProblem)
{
    outEnd = inText.size();
    std::size_t position = PastRun(inText, inPosition + 1, ParserCharacters::lookup_node_name);
    if (position == inPosition + 1)
        return Markup::kMalformed;
    position = PastBlanks(inText, position);
    while (position < inText.size() &&
           ParserCharacters::lookup_attribute_name[static_cast<unsigned char>(inText[position])] != 0)
    {
        position = PastBlanks(inText, PastRun(inText, position, ParserCharacters::lookup_attribute_name));
        if (position >= inText.size() || inText[position] != '=')
            return Markup::kMalformed;
        position = PastBlanks(inText, position + 1);
        if (position >= inText.size() || (inText[position] != '"' && inText[position] != '\''))
            return Markup::kMalformed;
        const std::size_t close = inText.find(inText[position], position + 1);
        if (close == std::string::npos)
            return Markup::kMalformed;
        outProblem = CheckAttributeValue(inText, position + 1, close);
        if (!outProblem.mWhat.empty())
            return Markup::kMalformed;
        position = PastBlanks(inText, close + 1);
    }
    if (position < inText.size() && inText[position] == '>')
    {
        outEnd = position + 1;
        return Markup::kStartTag;
    }
    if (position + 1 < inText.size() && inText[position] == '/' && inText[position + 1] == '>')
    {
        outEnd = position + 2;
        return Markup::kEmptyTag;
    }
    return Markup::kMalformed;
}

// The markup that begins with the "<" at inPosition, read as the parser reads it. outEnd is past it
// (the text's end when it is not closed: the parser then reports that).
Markup ReadMarkup(const std::string& inText, std::size_t inPosition, std::size_t& outEnd, XmlProblem& outProblem)
{
    outProblem = XmlProblem();
    if (StartsWith(inText, inPosition, "<!--"))
    {
        outEnd = Past(inText, "-->", inPosition + 4);
        return Markup::kComment;
    }
    if (StartsWith(inText, inPosition, "<![CDATA["))
    {
        outEnd = Past(inText, "]]>", inPosition + 9);
        return Markup::kData;
    }
    if (StartsWith(inText, inPosition, "<?"))
        outEnd = Past(inText, "?>", inPosition + 2);
    else if (StartsWith(inText, inPosition, "<!DOCTYPE") && inPosition + 9 < inText.size() &&
             std::strchr(" \t\r\n", inText[inPosition + 9]) != nullptr)
        outEnd = PastDoctype(inText, inPosition + 9);
    else if (StartsWith(inText, inPosition, "<!"))
        outEnd = Past(inText, ">", inPosition + 2);
    else if (StartsWith(inText, inPosition, "</"))
    {
        const std::size_t position =
            PastBlanks(inText, PastRun(inText, inPosition + 2, ParserCharacters::lookup_node_name));
        outEnd = position < inText.size() ? position + 1 : position;
        return position < inText.size() && inText[position] == '>' ? Markup::kClosingTag : Markup::kMalformed;
    }
    else
    {
        return ReadStartTag(inText, inPosition, outEnd, outProblem);
    }
    return Markup::kSkipped;
}

// Walks the markup as the parser will, without recursing: the element depth it will reach, and every
// reference of the text and the attribute values it will translate.
XmlProblem CheckMarkup(const std::string& inText, int inMaxDepth)
{
    int depth = 0;
    std::size_t position = 0;
    std::size_t end = 0;
    XmlProblem problem;
    while (position < inText.size())
    {
        const char c = inText[position];
        if (c == '&')
        {
            if (!IsValidReference(inText, position, end))
                return {kBadReference, position};
            position = end;
            continue;
        }
        if (c != '<')
        {
            ++position;
            continue;
        }
        const Markup markup = ReadMarkup(inText, position, end, problem);
        if (!problem.mWhat.empty())
            return problem;
        // The parser ends with its error there, at no deeper level.
        if (markup == Markup::kMalformed)
            return {};
        if (markup == Markup::kClosingTag)
        {
            // A closing tag that closes nothing is the parser's error, never a level less.
            depth = depth > 0 ? depth - 1 : 0;
        }
        else if (markup == Markup::kStartTag && ++depth > inMaxDepth)
        {
            return {"nested deeper than " + std::to_string(inMaxDepth) + " levels", position};
        }
        position = end;
    }
    return {};
}

const rapidxml::xml_node<>* SecondTopLevelElement(const rapidxml::xml_document<>& inDocument)
{
    bool first = true;
    for (const rapidxml::xml_node<>* node = inDocument.first_node(); node != nullptr; node = node->next_sibling())
    {
        if (node->type() != rapidxml::node_element)
            continue;
        if (!first)
            return node;
        first = false;
    }
    return nullptr;
}

} // namespace

std::string ReadFileContent(std::FILE* ioFile, const std::string& inPath)
{
    if (ioFile == nullptr)
        return std::string();
    if (std::fseek(ioFile, 0, SEEK_END) != 0)
        return std::string();
    const long size = std::ftell(ioFile);
    if (size < 0 || std::fseek(ioFile, 0, SEEK_SET) != 0)
        return std::string();
    if (static_cast<unsigned long>(size) > kMaxFileContentSize)
    {
        CLog::Log(kDescription, kLogError, "Larger than ", kMaxFileContentSize, " bytes, not read: ", inPath);
        return std::string();
    }

    std::string content(static_cast<std::size_t>(size), '\0');
    const std::size_t read = content.empty() ? 0 : std::fread(&content[0], 1, content.size(), ioFile);
    if (read < content.size())
    {
        if (std::feof(ioFile))
            CLog::Log(kDescription, kLogError, "Unexpected end of file while reading: ", inPath);
        else
            CLog::Log(kDescription, kLogError, "Error reading: ", inPath);
        // Partial data must not pass for the file.
        return std::string();
    }
    return content;
}

std::string ReadFileContent(const std::string& inPath)
{
    std::string content;
    const Velmora::SmallFileStatus status = Velmora::ReadSmallFile(inPath, kMaxFileContentSize, content);
    switch (status)
    {
    case Velmora::SmallFileStatus::kRead:
        return content;
    case Velmora::SmallFileStatus::kMissing:
    case Velmora::SmallFileStatus::kCannotOpen:
    case Velmora::SmallFileStatus::kNotRegular:
        // Nothing that could be read as a file: as for a missing one.
        break;
    case Velmora::SmallFileStatus::kTooLarge:
        CLog::Log(kDescription, kLogError, "Larger than ", kMaxFileContentSize, " bytes, not read: ", inPath);
        break;
    case Velmora::SmallFileStatus::kChanged:
        CLog::Log(kDescription, kLogError, "Changed while reading: ", inPath);
        break;
    case Velmora::SmallFileStatus::kReadError:
        CLog::Log(kDescription, kLogError, "Error reading: ", inPath);
        break;
    }
    return std::string();
}

void ParseXmlText(const std::string& inName, rapidxml::xml_document<>& outDocument, std::string& ioBuffer,
                  bool inFullMode)
{
    XmlProblem problem = CheckCharacters(ioBuffer);
    if (problem.mWhat.empty())
        problem = CheckMarkup(ioBuffer, kMaxXmlDepth);
    std::string what = problem.mWhat;
    const char* where = ioBuffer.data() + problem.mWhere;
    if (what.empty())
    {
        try
        {
            if (inFullMode)
                outDocument.parse<rapidxml::parse_full>(&ioBuffer[0]);
            else
                outDocument.parse<rapidxml::parse_validate_closing_tags>(&ioBuffer[0]);
            const rapidxml::xml_node<>* second = SecondTopLevelElement(outDocument);
            if (second == nullptr)
                return;
            // The parser takes any number of them; a document has one.
            outDocument.clear();
            what = "more than one top-level element";
            where = second->name() - 1;
        }
        catch (const rapidxml::parse_error& error)
        {
            what = error.what();
            where = error.where<char>();
        }
    }
    const std::string message = "Failed to parse file: " + inName + "\n" + "with message: \"" + what + "\"\n" +
                                "at location: " + ErrorExcerpt(ioBuffer, where);
    throw Velmora::CException(message, __FILE__, __LINE__);
}

bool LoadXmlFile(const std::string& inPath, rapidxml::xml_document<>& outDocument, std::string& outBuffer,
                 bool inFullMode)
{
    outBuffer = ReadFileContent(inPath);
    if (outBuffer.empty())
        return false;
    ParseXmlText(inPath, outDocument, outBuffer, inFullMode);
    return true;
}

std::string ElementText(const std::string& inSource, std::size_t inTagStart)
{
    std::string text;
    std::size_t end = 0;
    XmlProblem problem;
    if (inTagStart >= inSource.size() || ReadMarkup(inSource, inTagStart, end, problem) != Markup::kStartTag)
        return text;
    int nested = 0;
    std::size_t position = end;
    while (position < inSource.size())
    {
        const char c = inSource[position];
        if (c == '<')
        {
            const Markup markup = ReadMarkup(inSource, position, end, problem);
            if (markup == Markup::kMalformed || (markup == Markup::kClosingTag && nested-- == 0))
                break;
            if (markup == Markup::kStartTag)
                ++nested;
            else if (markup == Markup::kData && nested == 0 && end >= position + 12)
                AppendWithLineFeeds(text, inSource, position + 9, end - 3);
            position = end;
            continue;
        }
        std::uint32_t code = 0;
        if (c == '&' && ReadReference(inSource, position, end, code))
        {
            if (nested == 0)
                AppendUtf8(text, code);
            position = end;
            continue;
        }
        // A "&" that starts no reference (never in a text the parse accepted) stands for itself.
        const std::size_t next = std::min(inSource.find_first_of("<&", position + 1), inSource.size());
        if (nested == 0)
            AppendWithLineFeeds(text, inSource, position, next);
        position = next;
    }
    return text;
}

rapidxml::xml_node<>* GetRootNode(const std::string& inPath, rapidxml::xml_document<>& outDocument,
                                  std::string& outBuffer, bool inFullMode)
{
    if (!LoadXmlFile(inPath, outDocument, outBuffer, inFullMode))
        return nullptr;
    for (rapidxml::xml_node<>* node = outDocument.first_node(); node != nullptr; node = node->next_sibling())
    {
        if (node->type() == rapidxml::node_element && std::string(node->name(), node->name_size()) == "rootnode")
            return node;
    }
    return nullptr;
}
