/*
 * Sets up POCO's TLS client once per process and supplies the two handlers it uses. The
 * constructor installs the handlers, registers the passphrase factory and then builds the client
 * context from the built-in authority text. CreateClientContext fixes the context parameters and
 * calls AddCertificateAuthorities, which walks the PEM text with OpenSSL and adds each certificate
 * to the context's store. Failures while building the context are only logged, and the factory is
 * already registered by then.
 */
#include "updatemanager/src/download/SSLContextInitializer.h"

#include "basictools/Log.h"
#include "basictools/ScrambledConstants.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Timestamp.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace Poco {
namespace Velmora {

namespace Scrambled = ::Velmora::Scrambled;

const char* const SSLContextInitializer::kFactoryName = "MyEmptyPassphraseHandler";
const char* const SSLContextInitializer::kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool inOnServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(inOnServerSide)
{}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    privateKey.clear();
}

MyRejectCertificateHandler::MyRejectCertificateHandler(bool inHandleErrorsOnServerSide)
    : Poco::Net::InvalidCertificateHandler(inHandleErrorsOnServerSide)
{}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

void MyRejectCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& errorCert)
{
    const std::string category = Scrambled::CertificateHandlerCategory();
    // The check comes first so that the certificate's dates are formatted only when error logging
    // is on.
    if (CLog::GetInstance()->IsEnabled(category, kLogError))
    {
        const Poco::Net::X509Certificate& cert = errorCert.certificate();
        const std::string& format = Poco::DateTimeFormat::HTTP_FORMAT;
        CLog::Log(category, kLogError, Scrambled::CertificateVerificationErrorLabel(), errorCert.errorMessage(),
                  Scrambled::CertificateErrorNumberLabel(), errorCert.errorNumber(),
                  Scrambled::CertificateErrorDepthLabel(), errorCert.errorDepth(), Scrambled::CertificateIssuerLabel(),
                  cert.issuerName(), Scrambled::CertificateSubjectLabel(), cert.subjectName(),
                  Scrambled::CertificateCommonNameLabel(), cert.commonName(), Scrambled::CertificateValidFromLabel(),
                  Poco::DateTimeFormatter::format(cert.validFrom(), format), Scrambled::CertificateExpiresLabel(),
                  Poco::DateTimeFormatter::format(cert.expiresOn(), format), Scrambled::CertificateCurrentTimeLabel(),
                  Poco::DateTimeFormatter::format(Poco::Timestamp(), format));
    }
    // Each failed verification ends with the error kept, so the handshake fails.
    errorCert.setIgnoreError(false);
}

int SSLContextInitializer::AddCertificateAuthorities(Poco::Net::Context& ioContext, const std::string& inCaPem)
{
    if (inCaPem.empty())
        return 0;
    // The buffer reads the string's own bytes, and the string outlives it because the buffer is
    // freed before the return.
    BIO* bio = BIO_new_mem_buf(inCaPem.data(), static_cast<int>(inCaPem.size()));
    if (!bio)
        throw std::runtime_error("cannot read the certificate-authority list");
    X509_STORE* store = SSL_CTX_get_cert_store(ioContext.sslContext());
    int count = 0;
    // The loop stops at the end of the text or at the first block it cannot read. For three
    // certificates with one already in the store, it answers 2.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    {
        // A certificate already in the store (from the default authorities) is no error.
        if (X509_STORE_add_cert(store, cert) == 1)
            ++count;
        else
            ERR_clear_error();
        // The store holds its own reference to an added certificate, so freeing it here leaves the
        // store's copy.
        X509_free(cert);
    }
    // The loop ends on "no start line" at the end of the text.
    ERR_clear_error();
    BIO_free(bio);
    return count;
}

Poco::Net::Context::Ptr SSLContextInitializer::CreateClientContext(const std::string& inCaPem)
{
    Poco::Net::Context::Params params;
    params.privateKeyFile = "";
    params.certificateFile = "";
    params.caLocation = "";
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.verificationDepth = 9;
    params.loadDefaultCAs = true;
    params.cipherList = kCipherList;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, params);
    // The library's own host check makes a second look-up of the name and passes any certificate
    // when that answers a loopback address: the HTTP client checks the name itself.
    context->enableExtendedCertificateVerification(false);
    // This throws only when nothing was added although the text has a certificate marker. Zero
    // also results when every certificate was already in the store. An empty text, or one without
    // the marker, keeps the default authorities alone.
    if (AddCertificateAuthorities(*context, inCaPem) == 0 &&
        inCaPem.find("-----BEGIN CERTIFICATE-----") != std::string::npos)
        throw std::runtime_error("the certificate-authority list holds no readable certificate");
    return context;
}

SSLContextInitializer::SSLContextInitializer()
{
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    // A registered factory means an earlier construction has already run this set-up.
    if (manager.privateKeyFactoryMgr().getFactory(kFactoryName) != nullptr)
        return;

    CLog::Log("init", kLogDebug, Scrambled::TlsSetupStartLabel());
    Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphraseHandler = new MyEmptyPassphraseHandler(false);
    Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificateHandler = new MyRejectCertificateHandler(false);
    // The handlers are installed before the context is built, so they stay in place even when
    // building the context fails.
    manager.initializeClient(passphraseHandler, certificateHandler, Poco::Net::Context::Ptr());
    // The factory is registered before the try block. A failed context build therefore still
    // counts as done, and later constructions do not retry it.
    manager.privateKeyFactoryMgr().setFactory(kFactoryName,
                                              new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());

    // The authorities are added from memory: no file that another process could swap or read.
    std::string failure;
    try
    {
        Poco::Net::Context::Ptr context = CreateClientContext(Scrambled::CertificateAuthorityPem());
        manager.initializeClient(passphraseHandler, certificateHandler, context);
        CLog::Log("init", kLogInfo, Scrambled::TlsSetupDoneLabel());
    }
    catch (const Poco::Exception& e)
    {
        failure = e.displayText();
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    catch (...)
    {
        failure = "unknown exception";
    }
    // Any failure is only logged. The manager keeps the handlers, and the context from the second
    // call is not installed.
    if (!failure.empty())
        CLog::Log("init", kLogError, Scrambled::TlsContextErrorLabel(), failure);
}

SSLContextInitializer::~SSLContextInitializer() = default;

} // namespace Velmora
} // namespace Poco
