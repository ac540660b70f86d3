// Build-time tool: scrambles the plain constant texts with UnscrambleText (the routine is its own
// inverse) and writes them as byte arrays for ScrambledConstants.cpp. Every byte, the key's too, is
// written as a number, so that no value can change or break the C++ text.
//
// scramble_constants OUTPUT KEY_FILE CA_LIST_FILE NAME=VALUE_FILE...
//
// Refused (status 1, nothing written): a key that is not kScrambleKeyLength printable ASCII
// characters, a name that is not a C++ identifier, a constant of 256 characters or more, a file
// that cannot be read. Status 2: a malformed command line.

#include "basictools/Scramble.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool ReadFile(const std::string& inPath, std::string& outContent)
{
    std::ifstream in(inPath, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    outContent = text.str();
    return true;
}

// "{0x.., 0x.., ...}" for the bytes, then a zero byte when asked for.
void WriteBytes(std::ostream& ioOut, const std::string& inBytes, bool inTerminated)
{
    ioOut << "{";
    for (std::size_t i = 0; i < inBytes.size(); ++i)
    {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "0x%02x", static_cast<unsigned char>(inBytes[i]));
        ioOut << (i % 16 == 0 ? "\n    " : " ") << hex << ",";
    }
    if (inTerminated || inBytes.empty())
        ioOut << (inBytes.size() % 16 == 0 ? "\n    " : " ") << "0x00,";
    ioOut << "\n}";
}

// The key must be what UnscrambleText reads: exactly kScrambleKeyLength characters, each one a
// printable ASCII character (a date followed directly by a time of day).
bool IsUsableKey(const std::string& inKey)
{
    if (inKey.size() != kScrambleKeyLength)
        return false;
    for (unsigned char c : inKey)
    {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

bool IsIdentifier(const std::string& inName)
{
    if (inName.empty() || std::isdigit(static_cast<unsigned char>(inName[0])))
        return false;
    for (unsigned char c : inName)
    {
        if (!std::isalnum(c) && c != '_')
            return false;
    }
    return true;
}

bool WriteArray(std::ostream& ioOut, const std::string& inArrayName, const std::string& inKey,
                const std::string& inPlain)
{
    if (inPlain.size() >= 256)
    {
        std::cerr << "scramble_constants: " << inArrayName << " is " << inPlain.size()
                  << " characters long; constants must stay below 256\n";
        return false;
    }
    const std::string stored = UnscrambleText(inKey.c_str(), inPlain.data(), inPlain.size());
    ioOut << "static const unsigned char " << inArrayName << "[] = ";
    WriteBytes(ioOut, stored, false);
    ioOut << ";\n";
    return true;
}

// The NAME=VALUE_FILE arguments as arrays; appends each name and length. 0, or the exit status.
int WriteSingles(const std::vector<std::string>& inArguments, const std::string& inKey, std::ostream& ioOut,
                 std::vector<std::pair<std::string, std::size_t>>& ioSingles)
{
    for (const std::string& argument : inArguments)
    {
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos)
        {
            std::cerr << "scramble_constants: bad argument " << argument << "\n";
            return 2;
        }
        const std::string name = argument.substr(0, equals);
        if (!IsIdentifier(name))
        {
            std::cerr << "scramble_constants: the name " << name << " is not an identifier\n";
            return 1;
        }
        std::string value;
        if (!ReadFile(argument.substr(equals + 1), value))
        {
            std::cerr << "scramble_constants: cannot read " << argument.substr(equals + 1) << "\n";
            return 1;
        }
        if (!WriteArray(ioOut, "kStored_" + name, inKey, value))
            return 1;
        ioSingles.emplace_back(name, value.size());
    }
    return 0;
}

// The lines of a text, a carriage return before the line feed dropped.
std::vector<std::string> SplitLines(const std::string& inText)
{
    std::vector<std::string> lines;
    std::istringstream stream(inText);
    for (std::string line; std::getline(stream, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

void WriteTables(const std::vector<std::pair<std::string, std::size_t>>& inSingles,
                 const std::vector<std::string>& inLines, std::ostream& ioOut)
{
    ioOut << "\nstruct StoredConstant\n{\n    const char* name;\n    const unsigned char* bytes;\n"
             "    std::size_t length;\n};\n\n";
    ioOut << "static const StoredConstant kStoredConstants[] = {\n";
    for (const auto& single : inSingles)
        ioOut << "    {\"" << single.first << "\", kStored_" << single.first << ", " << single.second << "},\n";
    ioOut << "};\n\n";
    ioOut << "static const StoredConstant kStoredCaLines[] = {\n";
    for (std::size_t i = 0; i < inLines.size(); ++i)
        ioOut << "    {\"\", kStoredCaLine_" << i << ", " << inLines[i].size() << "},\n";
    if (inLines.empty())
        ioOut << "    {\"\", nullptr, 0},\n";
    ioOut << "};\n";
    ioOut << "static const std::size_t kStoredCaLineCount = " << inLines.size() << ";\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::cerr << "usage: scramble_constants OUTPUT KEY_FILE CA_LIST_FILE NAME=VALUE_FILE...\n";
        return 2;
    }
    const std::string outputPath = argv[1];
    std::string key;
    if (!ReadFile(argv[2], key))
    {
        std::cerr << "scramble_constants: cannot read " << argv[2] << "\n";
        return 1;
    }
    if (!IsUsableKey(key))
    {
        std::cerr << "scramble_constants: the key text must be " << kScrambleKeyLength
                  << " printable ASCII characters (a date followed by a time of day); " << argv[2] << " holds "
                  << key.size() << " bytes\n";
        return 1;
    }
    std::string caList;
    if (!ReadFile(argv[3], caList))
    {
        std::cerr << "scramble_constants: cannot read " << argv[3] << "\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by scramble_constants at build time; do not edit.\n\n";
    out << "static const char kScrambleKeyText[] = ";
    WriteBytes(out, key, true);
    out << ";\n\n";
    std::vector<std::pair<std::string, std::size_t>> singles;
    if (const int status = WriteSingles(std::vector<std::string>(argv + 4, argv + argc), key, out, singles))
        return status;
    const std::vector<std::string> lines = SplitLines(caList);
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        if (!WriteArray(out, "kStoredCaLine_" + std::to_string(i), key, lines[i]))
            return 1;
    }
    WriteTables(singles, lines, out);

    std::ofstream file(outputPath, std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file)
    {
        std::cerr << "scramble_constants: cannot write " << outputPath << "\n";
        return 1;
    }
    return 0;
}
