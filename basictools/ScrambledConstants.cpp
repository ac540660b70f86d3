/*
 * Gives back the plain form of the constant texts kept scrambled, all under one key taken from the
 * generated data. Named constants are found by a linear search of kStoredConstants and unscrambled
 * on each call. The default server address and the certificate-authority lines are unscrambled
 * once into function-local statics, which static initialization fills before main. Test accessors
 * return the key and the raw stored bytes without unscrambling them.
 */
#include "basictools/ScrambledConstants.h"

#include "basictools/Scramble.h"

#include <cstddef>
#include <cstring>

// kScrambleKeyText, kStoredConstants, kStoredCaLines, kStoredCaLineCount: made by scramble_constants.
#include "ScrambledConstantsData.inc"

// sizeof counts the terminating zero, so a 19-character key literal has size 20; a key of any
// other length stops the build.
static_assert(sizeof(kScrambleKeyText) == kScrambleKeyLength + 1, "the key text has the wrong length");

namespace Velmora::Scrambled {

namespace {

// The first entry with an equal name wins; nullptr when none matches.
const StoredConstant* FindStored(const char* inName)
{
    for (const StoredConstant& constant : kStoredConstants)
    {
        if (std::strcmp(constant.name, inName) == 0)
            return &constant;
    }
    return nullptr;
}

std::string Plain(const char* inName)
{
    const StoredConstant* constant = FindStored(inName);
    // An unknown name gives an empty string, the same result as a stored constant of length 0.
    if (constant == nullptr)
        return std::string();
    return UnscrambleText(kScrambleKeyText, constant->bytes, constant->length);
}

// One string per stored line, kept in stored order.
std::vector<std::string> UnscrambleCaLines()
{
    std::vector<std::string> lines;
    lines.reserve(kStoredCaLineCount);
    for (std::size_t i = 0; i < kStoredCaLineCount; ++i)
        lines.push_back(UnscrambleText(kScrambleKeyText, kStoredCaLines[i].bytes, kStoredCaLines[i].length));
    return lines;
}

// Unscrambled by the start-up code, before main runs.
const std::string& gStartupServerAddress = DefaultServerAddress();
// Binding these references is what calls the two accessors; the objects they refer to are the
// function-local statics below, so every later caller gets those same objects.
const std::vector<std::string>& gStartupCaLines = CertificateAuthorityLines();

} // namespace

const std::string& DefaultServerAddress()
{
    // Built on the first call, whether that comes from the binding above or from another file's
    // earlier initialization; C++ makes this one-time construction thread-safe.
    static const std::string address = Plain("DefaultServerAddress");
    return address;
}

const std::vector<std::string>& CertificateAuthorityLines()
{
    static const std::vector<std::string> lines = UnscrambleCaLines();
    return lines;
}

// Lines "A" and "B" give "A\nB\n"; an empty list gives an empty text.
std::string CertificateAuthorityPem()
{
    std::string pem;
    for (const std::string& line : CertificateAuthorityLines())
    {
        pem += line;
        pem += '\n';
    }
    return pem;
}

std::string AffinityHeaderName()
{
    return Plain("AffinityHeaderName");
}

std::string TlsSetupStartLabel()
{
    return Plain("TlsSetupStartLabel");
}
std::string TlsWriteCaFileLabel()
{
    return Plain("TlsWriteCaFileLabel");
}
std::string TlsCaFileOpenError()
{
    return Plain("TlsCaFileOpenError");
}
std::string TlsWriteCaFileErrorLabel()
{
    return Plain("TlsWriteCaFileErrorLabel");
}
std::string TlsWriteCaFileUnknownLabel()
{
    return Plain("TlsWriteCaFileUnknownLabel");
}
std::string TlsContextErrorLabel()
{
    return Plain("TlsContextErrorLabel");
}
std::string TlsSetupDoneLabel()
{
    return Plain("TlsSetupDoneLabel");
}

std::string CertificateHandlerCategory()
{
    return Plain("CertificateHandlerCategory");
}
std::string CertificateVerificationErrorLabel()
{
    return Plain("CertificateVerificationErrorLabel");
}
std::string CertificateErrorNumberLabel()
{
    return Plain("CertificateErrorNumberLabel");
}
std::string CertificateErrorDepthLabel()
{
    return Plain("CertificateErrorDepthLabel");
}
std::string CertificateIssuerLabel()
{
    return Plain("CertificateIssuerLabel");
}
std::string CertificateSubjectLabel()
{
    return Plain("CertificateSubjectLabel");
}
std::string CertificateCommonNameLabel()
{
    return Plain("CertificateCommonNameLabel");
}
std::string CertificateValidFromLabel()
{
    return Plain("CertificateValidFromLabel");
}
std::string CertificateExpiresLabel()
{
    return Plain("CertificateExpiresLabel");
}
std::string CertificateCurrentTimeLabel()
{
    return Plain("CertificateCurrentTimeLabel");
}

const char* ScrambleKey()
{
    return kScrambleKeyText;
}

// The bytes are copied as stored, not unscrambled, with an explicit length so embedded zero bytes
// survive; outStoredBytes is untouched on false.
bool GetStoredConstant(const std::string& inName, std::string& outStoredBytes)
{
    const StoredConstant* constant = FindStored(inName.c_str());
    if (constant == nullptr)
        return false;
    outStoredBytes.assign(reinterpret_cast<const char*>(constant->bytes), constant->length);
    return true;
}

// Raw stored bytes, rebuilt on each call, unlike the cached plain lines.
std::vector<std::string> GetStoredCertificateAuthorityLines()
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kStoredCaLineCount; ++i)
        lines.emplace_back(reinterpret_cast<const char*>(kStoredCaLines[i].bytes), kStoredCaLines[i].length);
    return lines;
}

} // namespace Velmora::Scrambled
