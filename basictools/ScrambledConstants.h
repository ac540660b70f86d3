#pragma once

#include <string>
#include <vector>

// Constant texts kept scrambled in the binary. The plain values are build settings
// (config/constants.cmake, overridable with -D at configure time; the CA list is config/ca-list.pem),
// scrambled at build time with UnscrambleText and given back here in plain form.
namespace Velmora::Scrambled {

// Default resources-server address, used when no server is given on the command line (29 characters,
// no trailing "/"). Unscrambled once.
const std::string& DefaultServerAddress();

// Name of the request header that carries the release affinity (12 characters). Unscrambled per call.
std::string AffinityHeaderName();

// The certificate-authority list: the lines of a PEM file (without line feeds). Unscrambled once.
const std::vector<std::string>& CertificateAuthorityLines();
// The same list as one PEM text, each line followed by "\n".
std::string CertificateAuthorityPem();

// TLS client set-up texts (category "init"); unscrambled per call.
std::string TlsSetupStartLabel();         // debug, before the handlers are installed (31 characters)
std::string TlsWriteCaFileLabel();        // debug, before the CA file is written
std::string TlsCaFileOpenError();         // std::runtime_error text, followed directly by the file's path
std::string TlsWriteCaFileErrorLabel();   // error, followed by the std::exception's text
std::string TlsWriteCaFileUnknownLabel(); // error, alone, for a non-standard exception (33 characters)
std::string TlsContextErrorLabel();       // error, followed by the failure text (32 characters)
std::string TlsSetupDoneLabel();          // info, after the client context was installed

// Invalid-certificate handler texts; unscrambled per call. The handler logs at level 4 in its category
// one message: each label followed by its datum, in this order.
std::string CertificateHandlerCategory();
std::string CertificateVerificationErrorLabel(); // the verification error message
std::string CertificateErrorNumberLabel();       // the error number
std::string CertificateErrorDepthLabel();        // the error depth
std::string CertificateIssuerLabel();            // issuer name
std::string CertificateSubjectLabel();           // subject name
std::string CertificateCommonNameLabel();        // common name
std::string CertificateValidFromLabel();         // valid-from date
std::string CertificateExpiresLabel();           // expiry date
std::string CertificateCurrentTimeLabel();       // the current time

// For tests: the key text and the stored (scrambled) bytes of a constant by its accessor's name
// ("DefaultServerAddress", "AffinityHeaderName", "TlsSetupStartLabel", ...). False for an unknown name.
const char* ScrambleKey();
bool GetStoredConstant(const std::string& inName, std::string& outStoredBytes);
// The stored bytes of the certificate-authority lines.
std::vector<std::string> GetStoredCertificateAuthorityLines();

} // namespace Velmora::Scrambled
