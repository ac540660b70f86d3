#include "basictools/Exception.h"
#include "basictools/Log.h"
#include "basictools/xml_tools.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

class XmlToolsTest : public ::testing::Test
{
protected:
    TempDir mDir;
    testsupport::LogCapture mLog{"description debug\n"};
};

// A stream whose size query promises more bytes than its read gives: a file that shrank
// between the size query and the read, or one whose read fails part-way.
struct ShortStream
{
    std::string data;
    long promised;
    bool failRead;
    long position = 0;
};

ssize_t ShortRead(void* cookie, char* buffer, size_t size)
{
    auto* stream = static_cast<ShortStream*>(cookie);
    if (stream->failRead && stream->position > 0)
    {
        errno = EIO;
        return -1;
    }
    const long left = static_cast<long>(stream->data.size()) - stream->position;
    const long count = left < static_cast<long>(size) ? left : static_cast<long>(size);
    if (count <= 0)
        return 0;
    std::memcpy(buffer, stream->data.data() + stream->position, static_cast<size_t>(count));
    stream->position += count;
    return count;
}

int ShortSeek(void* cookie, off64_t* offset, int whence)
{
    auto* stream = static_cast<ShortStream*>(cookie);
    if (whence == SEEK_END)
        *offset = stream->promised + *offset;
    else if (whence == SEEK_CUR)
        *offset = stream->position + *offset;
    stream->position = static_cast<long>(*offset);
    return 0;
}

std::FILE* OpenShortStream(ShortStream& stream)
{
    cookie_io_functions_t functions{};
    functions.read = ShortRead;
    functions.seek = ShortSeek;
    std::FILE* file = fopencookie(&stream, "rb", functions);
    // Unbuffered, so that every fread reaches the cookie functions.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

TEST_F(XmlToolsTest, ReadsAWholeFile)
{
    std::string content("binary\0data\nwith zero", 21);
    const std::string path = mDir.WriteFile("data.bin", content);
    EXPECT_EQ(ReadFileContent(path), content);
    EXPECT_TRUE(mLog.Lines().empty());
}

TEST_F(XmlToolsTest, MissingFileGivesEmptyTextSilently)
{
    EXPECT_EQ(ReadFileContent(mDir.File("missing.xml")), "");
    EXPECT_EQ(ReadFileContent(mDir.Path()), ""); // a folder cannot be read as a file
    EXPECT_TRUE(mLog.Lines().empty());
}

TEST_F(XmlToolsTest, ShrunkFileGivesEmptyTextAndOneLoggedError)
{
    ShortStream stream{"<plist>", 40, false};
    std::FILE* file = OpenShortStream(stream);
    ASSERT_NE(file, nullptr);
    // Partial data padded with zeros must not pass for the file's content.
    EXPECT_EQ(ReadFileContent(file, "/some/file.xml"), "");
    std::fclose(file);
    const std::vector<std::string> lines = mLog.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| description | error   | Unexpected end of file while reading: /some/file.xml\n"),
              std::string::npos)
        << lines[0];
}

TEST_F(XmlToolsTest, ReadErrorGivesEmptyTextAndOneLoggedError)
{
    ShortStream stream{std::string(10, 'x'), 10, true};
    std::FILE* file = OpenShortStream(stream);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadFileContent(file, "/some/broken.xml"), "");
    std::fclose(file);
    const std::vector<std::string> lines = mLog.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Error reading: /some/broken.xml\n"), std::string::npos) << lines[0];
}

TEST_F(XmlToolsTest, LoadXmlFileParsesDefaultAndFullModes)
{
    const std::string path = mDir.WriteFile(
        "doc.xml", "<?xml version=\"1.0\"?>\n<!-- note -->\n<rootnode a=\"1\"><child>text</child></rootnode>\n");
    {
        rapidxml::xml_document<> document;
        std::string buffer = "old content";
        ASSERT_TRUE(LoadXmlFile(path, document, buffer, false));
        rapidxml::xml_node<>* first = document.first_node();
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first->name(), "rootnode"); // no declaration or comment nodes
        EXPECT_STREQ(first->first_node("child")->value(), "text");
    }
    {
        rapidxml::xml_document<> document;
        std::string buffer;
        ASSERT_TRUE(LoadXmlFile(path, document, buffer, true));
        rapidxml::xml_node<>* first = document.first_node();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->type(), rapidxml::node_declaration);
        EXPECT_EQ(first->next_sibling()->type(), rapidxml::node_comment);
    }
}

TEST_F(XmlToolsTest, LoadXmlFileOfEmptyOrMissingFileAnswersFalse)
{
    rapidxml::xml_document<> document;
    std::string buffer = "x";
    EXPECT_FALSE(LoadXmlFile(mDir.WriteFile("empty.xml", ""), document, buffer, false));
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(LoadXmlFile(mDir.File("missing.xml"), document, buffer, false));
    EXPECT_EQ(document.first_node(), nullptr);
}

std::string ParseFailure(const std::string& path, bool fullMode)
{
    rapidxml::xml_document<> document;
    std::string buffer;
    try
    {
        LoadXmlFile(path, document, buffer, fullMode);
    }
    catch (const Velmora::CException& error)
    {
        return error.what();
    }
    return "no exception";
}

TEST_F(XmlToolsTest, ParseErrorGivesLocatedExceptionWithExcerpt)
{
    // The error lies at "ab>cd": the excerpt stops after the ">".
    const std::string path = mDir.WriteFile("bad.xml", "<root attr=ab>cd</root>");
    const std::string text = ParseFailure(path, false);
    const std::string expectedStart = "Failed to parse file: " + path + "\nwith message: \"";
    ASSERT_EQ(text.rfind(expectedStart, 0), 0u) << text;
    const std::size_t location = text.find("\"\nat location: ");
    ASSERT_NE(location, std::string::npos) << text;
    const std::string afterLocation = text.substr(location + std::strlen("\"\nat location: "));
    EXPECT_EQ(afterLocation.substr(0, afterLocation.find('(')), "ab>") << text;
    // Located: the source location follows in parentheses.
    EXPECT_EQ(text.back(), ')');
}

TEST_F(XmlToolsTest, ExcerptOfALongLineHoldsOneHundredCharacters)
{
    const std::string path = mDir.WriteFile("long.xml", "<root a=" + std::string(300, 'z') + "></root>");
    const std::string text = ParseFailure(path, false);
    const std::string marker = "\"\nat location: ";
    const std::size_t location = text.find(marker);
    ASSERT_NE(location, std::string::npos) << text;
    const std::string rest = text.substr(location + marker.size());
    const std::string excerpt = rest.substr(0, rest.rfind('('));
    EXPECT_EQ(excerpt.size(), 100u) << excerpt;
}

TEST_F(XmlToolsTest, ExcerptStopsAtLineFeed)
{
    const std::string path = mDir.WriteFile("lf.xml", "<root a=ab\ncd></root>");
    const std::string text = ParseFailure(path, false);
    const std::string marker = "\"\nat location: ";
    const std::size_t location = text.find(marker);
    ASSERT_NE(location, std::string::npos) << text;
    const std::string rest = text.substr(location + marker.size());
    EXPECT_EQ(rest.substr(0, rest.rfind('(')), "ab");
}

TEST_F(XmlToolsTest, GetRootNodeFindsRootnodeOnly)
{
    rapidxml::xml_document<> document;
    std::string buffer;
    rapidxml::xml_node<>* root = GetRootNode(
        mDir.WriteFile("a.xml", "<?xml version=\"1.0\"?><rootnode><x/></rootnode>"), document, buffer, true);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name(), "rootnode");

    rapidxml::xml_document<> other;
    std::string otherBuffer;
    EXPECT_EQ(GetRootNode(mDir.WriteFile("b.xml", "<rootnodes/>"), other, otherBuffer, false), nullptr);
    EXPECT_EQ(GetRootNode(mDir.File("none.xml"), other, otherBuffer, false), nullptr);
}

} // namespace
