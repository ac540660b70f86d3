#include "basictools/xml_tools.h"

#include "basictools/Exception.h"
#include "basictools/Log.h"

#include <exception>

namespace {

const char* const kDescription = "description";

// Characters from the error position on: stops before a zero byte or a line feed,
// after a ">" (kept), after 100 characters or at the end of the buffer.
std::string ErrorExcerpt(const std::string& buffer, const char* where)
{
    std::string excerpt;
    if (where == nullptr || where < buffer.data())
        return excerpt;
    std::size_t position = static_cast<std::size_t>(where - buffer.data());
    for (; position < buffer.size() && excerpt.size() < 100; ++position)
    {
        const char c = buffer[position];
        if (c == '\0' || c == '\n')
            break;
        excerpt += c;
        if (c == '>')
            break;
    }
    return excerpt;
}

} // namespace

std::string ReadFileContent(std::FILE* file, const std::string& path)
{
    if (file == nullptr)
        return std::string();
    if (std::fseek(file, 0, SEEK_END) != 0)
        return std::string();
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0)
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
    const std::size_t read = content.empty() ? 0 : std::fread(&content[0], 1, content.size(), file);
    if (read < content.size())
    {
        if (std::feof(file))
            CLog::Log(kDescription, kLogError, "Unexpected end of file while reading: ", path);
        else
            CLog::Log(kDescription, kLogError, "Error reading: ", path);
        // Partial data must not pass for the file.
        return std::string();
    }
    return content;
}

std::string ReadFileContent(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::string();
    std::string content = ReadFileContent(file, path);
    std::fclose(file);
    return content;
}

bool LoadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer, bool fullMode)
{
    buffer = ReadFileContent(path);
    if (buffer.empty())
        return false;
    try
    {
        if (fullMode)
            document.parse<rapidxml::parse_full>(&buffer[0]);
        else
            document.parse<0>(&buffer[0]);
    }
    catch (const rapidxml::parse_error& error)
    {
        const std::string message = "Failed to parse file: " + path + "\n" + "with message: \"" + error.what() +
                                    "\"\n" + "at location: " + ErrorExcerpt(buffer, error.where<char>());
        throw Velmora::CException(message, __FILE__, __LINE__);
    }
    return true;
}

rapidxml::xml_node<>* GetRootNode(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer,
                                  bool fullMode)
{
    if (!LoadXmlFile(path, document, buffer, fullMode))
        return nullptr;
    for (rapidxml::xml_node<>* node = document.first_node(); node != nullptr; node = node->next_sibling())
    {
        if (node->type() == rapidxml::node_element && std::string(node->name(), node->name_size()) == "rootnode")
            return node;
    }
    return nullptr;
}
