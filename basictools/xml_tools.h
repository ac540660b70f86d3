#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include <rapidxml/rapidxml.hpp>

// The files read here are small: a larger one is refused unread.
constexpr std::size_t kMaxFileContentSize = 1024 * 1024;
// The parser recurses once per element level: a document nested deeper is refused unparsed.
constexpr int kMaxXmlDepth = 64;

// The whole file as text; empty when it is missing, cannot be opened, is no regular file (a folder,
// a FIFO, a device: none of them is waited for) or is larger than kMaxFileContentSize. A file over
// that bound, one that changed while it was read and a read error are logged in "description" at
// level 4. Never throws.
std::string ReadFileContent(const std::string& inPath);
// The same for a file opened for binary reading; inPath only names it in the log. Does not close it.
std::string ReadFileContent(std::FILE* ioFile, const std::string& inPath);

// Reads the file into outBuffer and parses it in place (ParseXmlText). False when the file had no
// content. The buffer must outlive the document.
bool LoadXmlFile(const std::string& inPath, rapidxml::xml_document<>& outDocument, std::string& outBuffer,
                 bool inFullMode);

// Parses ioBuffer in place (full mode: rapidxml's full flag set, else only its check of closing
// tags). A text that is not well-formed XML, as far as the parser does not check it itself (a NUL,
// invalid UTF-8 or a character XML does not allow, a "&" that starts no valid reference, a reference
// to no character XML allows, a "<" in an attribute value), or that is nested deeper than
// kMaxXmlDepth, is refused before the parse; one of more than one top-level element after it. A
// refusal or a parse error throws Velmora::CException with
// "Failed to parse file: <name>\nwith message: \"<what>\"\nat location: <excerpt>".
void ParseXmlText(const std::string& inName, rapidxml::xml_document<>& outDocument, std::string& ioBuffer,
                  bool inFullMode);

// The character data of the element whose start tag begins at inTagStart (its "<") of inSource, a
// text that ParseXmlText accepted, as an XML reader reports it: its text and CDATA pieces joined,
// references translated, each line end a line feed; comments, processing instructions and what
// nested elements hold left out.
std::string ElementText(const std::string& inSource, std::size_t inTagStart);

// The top-level element "rootnode" of the loaded file, or null.
rapidxml::xml_node<>* GetRootNode(const std::string& inPath, rapidxml::xml_document<>& outDocument,
                                  std::string& outBuffer, bool inFullMode);

namespace Velmora {
using ::ElementText;
using ::GetRootNode;
using ::LoadXmlFile;
using ::ParseXmlText;
using ::ReadFileContent;
} // namespace Velmora
