/*
 * Tests for the helpers that read a file's bytes and parse them as XML: ReadFileContent on a path
 * or an open FILE, LoadXmlFile in default and full mode, GetRootNode, the exception text of a
 * failed parse, the size and nesting bounds, the well-formedness checks, and ElementText. Each
 * test gets a temporary folder from the fixture and a capture of the lines logged while it runs.
 * Tests of quiet outcomes expect the capture to be empty, and tests of failed reads expect exactly
 * one error line. Short and failing reads come from fopencookie streams whose seek reports a size
 * that their read does not deliver.
 */
#include "basictools/Exception.h"
#include "basictools/Log.h"
#include "basictools/xml_tools.h"

#include "support/LogCapture.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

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
    // The expected log lines are searched for their "| description | error" fields, so the
    // capture's settings text stays as given here.
    testsupport::LogCapture mLog{"description debug\n"};
};

// A stream whose size query promises more bytes than its read gives: a file that shrank
// between the size query and the read, or one whose read fails part-way.
struct ShortStream
{
    // The bytes the read hands out, which may be fewer than promised.
    std::string data;
    // The size that seeking to the end reports; it may exceed data.size().
    long promised;
    // When set, the first read succeeds and every later read fails with EIO.
    bool failRead;
    // Current offset, moved by reads and by every seek.
    long position = 0;
};

// Copies min(bytes left, size) from the current position. With data "<plist>" and promised 40, a
// reader expecting 40 bytes gets 7, then 0: it meets the end 33 bytes early.
ssize_t ShortRead(void* cookie, char* buffer, size_t size)
{
    auto* stream = static_cast<ShortStream*>(cookie);
    // A failure only once position > 0, so that the first read delivers bytes and the failure
    // comes part-way.
    if (stream->failRead && stream->position > 0)
    {
        errno = EIO;
        return -1;
    }
    const long left = static_cast<long>(stream->data.size()) - stream->position;
    const long count = left < static_cast<long>(size) ? left : static_cast<long>(size);
    // count is negative when a seek has put position past the data; that reads as end of file, not
    // as an error.
    if (count <= 0)
        return 0;
    std::memcpy(buffer, stream->data.data() + stream->position, static_cast<size_t>(count));
    stream->position += count;
    return count;
}

// SEEK_END is measured from promised rather than from the data's length, so a size query through
// seek and tell answers promised. SEEK_SET takes the offset as is, and the result is written back
// through offset as fopencookie expects; the seek never fails.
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

// Only read and seek are set, so the FILE cannot be written, and closing it leaves the ShortStream
// to the caller, which must keep it alive until fclose.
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
    // 21 bytes: "binary", a NUL, "data\n" and "with zero"; the comparison fails if the read stops
    // at the NUL.
    std::string content("binary\0data\nwith zero", 21);
    const std::string path = mDir.WriteFile("data.bin", content);
    EXPECT_EQ(ReadFileContent(path), content);
    EXPECT_TRUE(mLog.Lines().empty());
}

TEST_F(XmlToolsTest, MissingFileGivesEmptyTextSilently)
{
    EXPECT_EQ(ReadFileContent(mDir.File("missing.xml")), "");
    // A folder opens on some systems but cannot be read as a file; like a missing file, it gives
    // empty text with nothing logged.
    EXPECT_EQ(ReadFileContent(mDir.Path()), ""); // a folder cannot be read as a file
    EXPECT_TRUE(mLog.Lines().empty());
}

TEST_F(XmlToolsTest, ShrunkFileGivesEmptyTextAndOneLoggedError)
{
    // Seven real bytes against 40 promised: the reader must not return the seven bytes padded with
    // zeros to the size it expected.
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
    // The size agrees with the data here; only the failing second read tells this case from a good
    // one.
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
        // The buffer starts with unrelated text, so the parse must not depend on what the buffer
        // held before.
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
        // In full mode the declaration and the comment before the root stay as nodes, in document
        // order.
        EXPECT_EQ(first->type(), rapidxml::node_declaration);
        EXPECT_EQ(first->next_sibling()->type(), rapidxml::node_comment);
    }
}

TEST_F(XmlToolsTest, LoadXmlFileOfEmptyOrMissingFileAnswersFalse)
{
    rapidxml::xml_document<> document;
    std::string buffer = "x";
    // Loading an empty file clears the buffer it was given as well as answering false.
    EXPECT_FALSE(LoadXmlFile(mDir.WriteFile("empty.xml", ""), document, buffer, false));
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(LoadXmlFile(mDir.File("missing.xml"), document, buffer, false));
    EXPECT_EQ(document.first_node(), nullptr);
}

// Gives the what() text of a CException that LoadXmlFile throws, or "no exception". The load's
// answer is ignored, so a load that returns false without throwing also gives "no exception".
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
    // rfind with position 0 checks that the text starts with expectedStart.
    ASSERT_EQ(text.rfind(expectedStart, 0), 0u) << text;
    const std::size_t location = text.find("\"\nat location: ");
    ASSERT_NE(location, std::string::npos) << text;
    const std::string afterLocation = text.substr(location + std::strlen("\"\nat location: "));
    // The excerpt is the text between "at location: " and the "(" that opens the source location.
    EXPECT_EQ(afterLocation.substr(0, afterLocation.find('(')), "ab>") << text;
    // Located: the source location follows in parentheses.
    EXPECT_EQ(text.back(), ')');
}

TEST_F(XmlToolsTest, ExcerptOfALongLineHoldsOneHundredCharacters)
{
    // The error lies in an unquoted value of 300 characters, so the excerpt from there would run
    // past the cap.
    const std::string path = mDir.WriteFile("long.xml", "<root a=" + std::string(300, 'z') + "></root>");
    const std::string text = ParseFailure(path, false);
    const std::string marker = "\"\nat location: ";
    const std::size_t location = text.find(marker);
    ASSERT_NE(location, std::string::npos) << text;
    const std::string rest = text.substr(location + marker.size());
    // rfind finds the last "(", which opens the source location even if the excerpt itself held
    // one.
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
    // The excerpt is "ab" without the line feed or what follows it.
    EXPECT_EQ(rest.substr(0, rest.rfind('(')), "ab");
}

TEST_F(XmlToolsTest, GetRootNodeFindsRootnodeOnly)
{
    rapidxml::xml_document<> document;
    std::string buffer;
    // A declaration before the element still leaves "rootnode" found in full mode.
    rapidxml::xml_node<>* root = GetRootNode(
        mDir.WriteFile("a.xml", "<?xml version=\"1.0\"?><rootnode><x/></rootnode>"), document, buffer, true);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name(), "rootnode");

    rapidxml::xml_document<> other;
    std::string otherBuffer;
    // The name must match exactly: "rootnodes" gives nullptr, as a missing file does.
    EXPECT_EQ(GetRootNode(mDir.WriteFile("b.xml", "<rootnodes/>"), other, otherBuffer, false), nullptr);
    EXPECT_EQ(GetRootNode(mDir.File("none.xml"), other, otherBuffer, false), nullptr);
}

TEST_F(XmlToolsTest, WhatIsNoRegularFileGivesEmptyTextWithoutWaiting)
{
    // Reading through the link would reach a character device that never ends, so ReadFileContent
    // must refuse it rather than read.
    ASSERT_EQ(0, ::symlink("/dev/zero", mDir.File("zero").c_str()));
    EXPECT_EQ(ReadFileContent(mDir.File("zero")), "");
    // The fifo is tried both with no writer and with a writer held open.
    for (const testsupport::Fifo::Writer writer : {testsupport::Fifo::Writer::kNone, testsupport::Fifo::Writer::kHeld})
    {
        testsupport::Fifo fifo(mDir.File("Info.plist"), writer);
        EXPECT_EQ(testsupport::CallWithoutWaitingOn(fifo, [&] { return ReadFileContent(fifo.Path()); }), "");
        rapidxml::xml_document<> document;
        std::string buffer;
        EXPECT_FALSE(
            testsupport::CallWithoutWaitingOn(fifo, [&] { return LoadXmlFile(fifo.Path(), document, buffer, false); }));
    }
    // As for a missing file: nothing to tell.
    EXPECT_TRUE(mLog.Lines().empty());
}

TEST_F(XmlToolsTest, AFileLargerThanTheBoundIsRefusedUnread)
{
    // A gigabyte that costs nothing on disk must cost nothing in memory either.
    const std::string sparse = mDir.File("sparse.plist");
    // A sparse file of 1 GiB takes no disk blocks, and the size alone must cause the refusal.
    testsupport::MakeSparseFile(sparse, 1ull << 30);
    EXPECT_EQ(ReadFileContent(sparse).size(), 0u);
    const std::vector<std::string> lines = mLog.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| error   | Larger than 1048576 bytes, not read: " + sparse), std::string::npos)
        << lines[0];

    // Exactly kMaxFileContentSize bytes, ending in "x" so that a dropped last byte shows; one byte
    // more is refused.
    const std::string atBound = std::string(kMaxFileContentSize - 1, ' ') + "x";
    EXPECT_EQ(ReadFileContent(mDir.WriteFile("bound.plist", atBound)), atBound);
    EXPECT_EQ(ReadFileContent(mDir.WriteFile("over.plist", atBound + "y")), "");
}

TEST_F(XmlToolsTest, AnOpenFileLargerThanTheBoundIsRefusedUnread)
{
    // Its size says 2 MiB, though it holds only a few bytes: nothing is allocated by that size.
    ShortStream stream{"<plist/>", 2 << 20, false};
    std::FILE* file = OpenShortStream(stream);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadFileContent(file, "/some/large.plist"), "");
    std::fclose(file);
    // Only a read or a seek moves position, so 0 here means no bytes were taken after any seek
    // back to the start.
    EXPECT_EQ(stream.position, 0); // not a byte read
    const std::vector<std::string> lines = mLog.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Larger than 1048576 bytes, not read: /some/large.plist\n"), std::string::npos) << lines[0];
}

// Nested(2) gives "<a><a></a></a>". An empty closing text leaves only the opening tags, a document
// that is never closed.
std::string Nested(int inLevels, const std::string& inOpen = "<a>", const std::string& inClose = "</a>")
{
    std::string text;
    for (int i = 0; i < inLevels; ++i)
        text += inOpen;
    for (int i = 0; i < inLevels; ++i)
        text += inClose;
    return text;
}

TEST_F(XmlToolsTest, ADocumentNestedDeeperThanTheBoundIsRefusedBeforeTheParse)
{
    // The case texts below are built around 64 levels, so this pins the bound they depend on.
    ASSERT_EQ(kMaxXmlDepth, 64);
    const struct
    {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"at the bound", Nested(64), true},
        {"one level more", Nested(65), false},
        // The parser's stack would not hold these (360 KB of the shortest elements crash it).
        {"100,000 levels", Nested(100000), false},
        {"60,000 levels of arrays", Nested(60000, "<array>", "</array>"), false},
        {"elements that close themselves add no level",
         "<a>" + Nested(62) + std::string(5000, ' ') +
             [] {
                 std::string empty;
                 for (int i = 0; i < 1000; ++i)
                     empty += "<b/><c x='1' />";
                 return empty;
             }() +
             "</a>",
         true},
        {"a \">\" or \"/>\" inside a value ends no tag", Nested(65, "<a x='/>' y=\">\">"), false},
        {"comments, sections and instructions add no level",
         Nested(63, "<a><!-- <b> --><![CDATA[<c>]]><?pi <d>?>", "</a>"), true},
        {"closing tags that close nothing take no level off", "</x></x></x>" + Nested(65), false},
        {"levels of a document type's brackets are no elements", "<!DOCTYPE a [ <!ELEMENT a ANY> [[ ]] ]>" + Nested(64),
         true},
        // To the parser, quotes, "=" and "<" are characters of an element's name: they open no value
        // that could hide the tags behind them.
        {"quotes in element names", Nested(65, "<a\"b>\"", "</a\"b>"), false},
        {"quotes in element names, at the bound", Nested(64, "<a\"b>'", "</a\"b>"), true},
        {"100,000 levels behind quotes in names", Nested(100000, "<a\"b>\"", ""), false},
        {"a quoted text after an \"=\" in an element name", Nested(65, "<a=\"b>\"", "</a=\"b>"), false},
        {"a quote in an attribute name", Nested(65, "<a b\"c='>'>", "</a>"), false},
        {"attributes without blanks between them", Nested(65, "<a b='1'c=\">\" d = '/>'>", "</a>"), false},
        {"attributes without blanks between them, at the bound", Nested(64, "<a b='1'c=\">\" d = '/>'>", "</a>"), true},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        for (const bool fullMode : {false, true})
        {
            // Every case rewrites the same file, in both modes.
            const std::string path = mDir.WriteFile("deep.xml", item.text);
            const std::string failure = ParseFailure(path, fullMode);
            if (item.accepted)
            {
                EXPECT_EQ(failure, "no exception");
                continue;
            }
            // Refused cases must give the depth message with an excerpt that starts at a "<".
            EXPECT_EQ(failure.rfind("Failed to parse file: " + path +
                                        "\nwith message: \"nested deeper than 64 levels\"\nat location: <",
                                    0),
                      0u)
                << failure.substr(0, 300);
        }
    }
}

TEST_F(XmlToolsTest, TextThatIsNotWellFormedXmlIsRefused)
{
    const struct
    {
        const char* name;
        std::string text;
        const char* what;
    } cases[] = {
        {"mismatched closing tag", "<a><b>x</strung></a>", "invalid closing tag name"},
        {"bare ampersand", "<a>x & y</a>", "a \"&\" that starts no valid reference"},
        {"unknown entity", "<a>&foo;</a>", "a \"&\" that starts no valid reference"},
        {"entity without semicolon", "<a>&amp</a>", "a \"&\" that starts no valid reference"},
        {"bare ampersand in an attribute", "<a b='x&y'/>", "a \"&\" that starts no valid reference"},
        {"reference to NUL", "<a>&#0;</a>", "a \"&\" that starts no valid reference"},
        {"reference to a surrogate", "<a>&#xD800;</a>", "a \"&\" that starts no valid reference"},
        {"reference past Unicode", "<a>&#x110000;</a>", "a \"&\" that starts no valid reference"},
        {"reference that would wrap to \".\"", "<a>&#18446744073709551662;</a>",
         "a \"&\" that starts no valid reference"},
        {"reference to a character XML does not allow", "<a>&#1;&#xFFFE;</a>",
         "a \"&\" that starts no valid reference"},
        {"hexadecimal digits in a decimal reference", "<a>&#1a;</a>", "a \"&\" that starts no valid reference"},
        {"an upper-case X", "<a>&#X41;</a>", "a \"&\" that starts no valid reference"},
        {"reference without digits", "<a>&#;&#x;</a>", "a \"&\" that starts no valid reference"},
        {"byte that is no UTF-8", "<a>\xff</a>", "invalid UTF-8"},
        {"overlong form", "<a>\xc0\xaf</a>", "invalid UTF-8"},
        {"encoded surrogate", "<a>\xed\xa0\x80</a>", "invalid UTF-8"},
        {"sequence cut by the end", "<a/>\xe2\x82", "invalid UTF-8"},
        {"NUL after the document", std::string("<a>x</a>\0<junk", 14), "a NUL character"},
        {"NUL inside", std::string("<a>x\0y</a>", 10), "a NUL character"},
        {"control character", "<a>\x01</a>", "a character that XML does not allow"},
        {"\"<\" in an attribute value", "<a b='<'/>", "a \"<\" inside an attribute value"},
        {"a second top-level element", "<a/><!-- c --><b/>", "more than one top-level element"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        for (const bool fullMode : {false, true})
        {
            const std::string path = mDir.WriteFile("bad.xml", item.text);
            const std::string failure = ParseFailure(path, fullMode);
            // Each message must follow the path directly, whichever mode parses it.
            EXPECT_EQ(failure.rfind("Failed to parse file: " + path + "\nwith message: \"" + item.what + "\"", 0), 0u)
                << failure;
        }
    }
}

TEST_F(XmlToolsTest, WellFormedReferencesAndCharactersAreAccepted)
{
    const std::string text = "\xef\xbb\xbf<a b=\"&lt;&#x3E;\" c='&apos;&quot;'>&amp;&#65;&#x10FFFF;&#xfffd;"
                             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\t\r\n<!-- & \x01? no: -->"
                             "<![CDATA[ & ]]><?pi & ?></a>";
    std::string clean = text;
    // Removes the single \x01 byte from the comment, so the loaded text uses only characters the
    // load accepts. The "&" in the comment, CDATA section and instruction must still pass.
    clean.erase(clean.find("\x01"), 1);
    rapidxml::xml_document<> document;
    std::string buffer;
    ASSERT_TRUE(LoadXmlFile(mDir.WriteFile("good.xml", clean), document, buffer, false));
    const rapidxml::xml_node<>* a = document.first_node("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->first_attribute("b")->value()), "<>");
    EXPECT_EQ(std::string(a->first_attribute("c")->value()), "'\"");
    // &amp; gives "&", &#65; gives "A", &#x10FFFF; gives F4 8F BF BF and &#xfffd; gives EF BF BD;
    // the literal UTF-8 follows unchanged. The \r\n becomes \n, the comment and instruction drop
    // out, and the CDATA " & " is kept as is.
    EXPECT_EQ(ElementText(clean, clean.find("<a ")),
              "&A\xf4\x8f\xbf\xbf\xef\xbf\xbd\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\t\n & ");
}

// ElementText takes a document and the offset of an element's "<". It joins that element's own
// text and CDATA pieces, decoding references in text but not in CDATA and turning \r\n and \r into
// \n. Comments, instructions and child elements add nothing.
TEST(ElementText, TheTextAndCdataPiecesJoinedAsAnXmlReaderReportsThem)
{
    const struct
    {
        std::string document;
        std::string text;
    } cases[] = {
        {"<s>plain</s>", "plain"},
        {"<s><![CDATA[2.0.0]]></s>", "2.0.0"},
        {"<s>2.0<!--b-->.1</s>", "2.0.1"},
        {"<s> <![CDATA[x]]> </s>", " x "},
        {"<s> </s>", " "},
        {"<s/>", ""},
        {"<s></s>", ""},
        {"<s x='>'>a<?pi b?>c</s>", "ac"},
        {"<s>a\r\nb\rc&#13;d<![CDATA[e\r\nf]]></s>", "a\nb\nc\rd"
                                                     "e\nf"},
        {"<s>&lt;&#x41;&#66;<![CDATA[&lt;]]></s>", "<AB&lt;"},
        {"<s>a<b>c</b>d<e/>f</s>", "adf"}, // what nested elements hold is theirs
        {"<s><![CDATA[]]></s>", ""},
        {"<s\"x>a<![CDATA[b]]></s\"x>", "ab"},
        {"<s a='1'b='>'c = \"/>\">c<t u='/>'/>d</s>", "cd"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(ElementText(item.document, 0), item.text) << item.document;
    // Outside what the parse accepts: a "&" that starts no reference stands for itself.
    EXPECT_EQ(ElementText("<s>a & b &#0; &c</s>", 0), "a & b &#0; &c");
    // A position that starts no element has no text.
    EXPECT_EQ(ElementText("<s>x</s>", 4), "");
    // Offset 4 is the "<" of "</s>", a closing tag, and 100 lies past the end; both give empty
    // text.
    EXPECT_EQ(ElementText("<s>x</s>", 100), "");
}

} // namespace
