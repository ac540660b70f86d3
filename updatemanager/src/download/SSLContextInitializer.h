#pragma once

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

namespace Poco {
namespace Velmora {

// Answers every private-key passphrase request with an empty passphrase.
class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit MyEmptyPassphraseHandler(bool inOnServerSide = false);
    ~MyEmptyPassphraseHandler() override;
    void onPrivateKeyRequested(const void* pSender, std::string& privateKey) override;
};

// Logs and rejects every server certificate that fails verification.
class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    explicit MyRejectCertificateHandler(bool inHandleErrorsOnServerSide = false);
    ~MyRejectCertificateHandler() override;
    void onInvalidCertificate(const void* pSender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

// Installs, once per process, the default TLS client context of POCO's SSL manager: the built-in
// certificate-authority list (loaded from memory, never written to a file) plus the system's
// default authorities, verification of the server's chain on, depth 9, the cipher list below, and
// the two handlers above. The host name is checked by the HTTP client's sessions, not by POCO.
// Later constructions only count their share of the OpenSSL initialisation.
class SSLContextInitializer : public Poco::Crypto::OpenSSLInitializer
{
public:
    SSLContextInitializer();
    virtual ~SSLContextInitializer();

    // Name under which the passphrase-handler factory is registered; its presence marks the
    // set-up as done.
    static const char* const kFactoryName;
    static const char* const kCipherList;

    // The client context with the fixed parameters and the authorities of inCaPem (PEM text, any
    // number of certificates) added from memory. Throws on a context error or when inCaPem is not
    // empty but holds no certificate.
    static Poco::Net::Context::Ptr CreateClientContext(const std::string& inCaPem);
    // Adds every certificate of the PEM text to the context's trust store; answers how many.
    static int AddCertificateAuthorities(Poco::Net::Context& ioContext, const std::string& inCaPem);
};

} // namespace Velmora
} // namespace Poco
