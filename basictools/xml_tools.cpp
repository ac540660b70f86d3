#include "basictools/xml_tools.h"

#include "basictools/Exception.h"
#include "basictools/Log.h"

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

    std::string content;
    try
    {
        content.assign(static_cast<std::size_t>(size), '\0');
    }
    catch (const std::exception&)
    {
        // A folder reports an absurd size on Linux; it has no content to give.
        return std::string();
    }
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
    std::FILE* file = std::fopen(inPath.c_str(), "rb");
    if (file == nullptr)
        return std::string();
    std::string content = ReadFileContent(file, inPath);
    std::fclose(file);
    return content;
}

bool LoadXmlFile(const std::string& inPath, rapidxml::xml_document<>& outDocument, std::string& outBuffer,
                 bool inFullMode)
{
    outBuffer = ReadFileContent(inPath);
    if (outBuffer.empty())
        return false;
    try
    {
        if (inFullMode)
            outDocument.parse<rapidxml::parse_full>(&outBuffer[0]);
        else
            outDocument.parse<0>(&outBuffer[0]);
    }
    catch (const rapidxml::parse_error& error)
    {
        const std::string message = "Failed to parse file: " + inPath + "\n" + "with message: \"" + error.what() +
                                    "\"\n" + "at location: " + ErrorExcerpt(outBuffer, error.where<char>());
        throw Velmora::CException(message, __FILE__, __LINE__);
    }
    return true;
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
