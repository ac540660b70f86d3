#pragma once

#include <cstdio>
#include <string>

#include <rapidxml/rapidxml.hpp>

// The whole file as text; empty when it cannot be opened, sized or fully read (the short read
// is logged in "description" at level 4). Never throws.
std::string ReadFileContent(const std::string& inPath);
// The same for a file opened for binary reading; inPath only names it in the log. Does not close it.
std::string ReadFileContent(std::FILE* ioFile, const std::string& inPath);

// Reads the file into outBuffer and parses it in place (full mode: rapidxml's full flag set, else the
// default flags). False when the file had no content. A parse error throws Velmora::CException with
// "Failed to parse file: <path>\nwith message: \"<what>\"\nat location: <excerpt>".
// The buffer must outlive the document.
bool LoadXmlFile(const std::string& inPath, rapidxml::xml_document<>& outDocument, std::string& outBuffer,
                 bool inFullMode);

// The top-level element "rootnode" of the loaded file, or null.
rapidxml::xml_node<>* GetRootNode(const std::string& inPath, rapidxml::xml_document<>& outDocument,
                                  std::string& outBuffer, bool inFullMode);

namespace Velmora {
using ::GetRootNode;
using ::LoadXmlFile;
using ::ReadFileContent;
} // namespace Velmora
