#pragma once

// A throw-away certificate authority for TLS tests, made with the openssl command in a fresh
// temporary folder (removed by the destructor). Nothing of it is ever committed.
//
//   testsupport::TestCA ca;                          // CA key + self-signed CA certificate
//   auto cert = ca.LocalhostCertificate();             // server certificate for localhost, 127.0.0.1
//   auto other = ca.IssueServerCertificate("other", {"other.example"}, {});
//   auto wrong = ca.OtherNameCertificate();            // for other.example alone
//   testsupport::TestCA::TrustForProcess(ca);       // OpenSSL's default trust = this CA
//
// Trust: the TLS client set-up loads the system's default authorities besides the built-in list;
// OpenSSL takes the default CA file from the SSL_CERT_FILE environment variable. TrustForProcess
// points that variable at this CA's certificate, so it must run before the first
// SSLContextInitializer of the process (the client context is made once per process).
// A child process (the updater in end-to-end tests) gets the same trust with
// SSL_CERT_FILE=<CertificatePath()> in its environment.

#include <string>
#include <vector>

namespace testsupport {

class TestCA
{
public:
    struct Certificate
    {
        std::string mCertificatePath; // PEM certificate
        std::string mKeyPath;         // PEM private key (no passphrase)
    };

    // Throws std::runtime_error when the openssl command fails.
    explicit TestCA(const std::string& commonName = "Updater Test CA");
    // A CA kept in the given folder (created when missing) and not removed by the destructor:
    // an existing ca.pem and ca.key there are used again, so several processes can share one CA.
    TestCA(const std::string& commonName, const std::string& folder);
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    const std::string& Folder() const { return mFolder; }
    // The CA certificate (PEM file) and its text.
    const std::string& CertificatePath() const { return mCertificatePath; }
    std::string CertificatePem() const;

    // A server certificate signed by this CA with the given common name and subject alternative
    // names (DNS names and IP addresses). Each call makes a new key and certificate.
    Certificate IssueServerCertificate(const std::string& commonName, const std::vector<std::string>& dnsNames,
                                       const std::vector<std::string>& ipAddresses);
    // The certificate for "localhost" and 127.0.0.1, made once per CA.
    const Certificate& LocalhostCertificate();
    // A certificate for "other.example" alone, made once per CA: a client must refuse it on the
    // loopback host, by name and by address.
    const Certificate& OtherNameCertificate();

    // Both, for the tests that run against each: the name, the certificate, whether a client takes
    // it for 127.0.0.1 and localhost.
    struct LoopbackCase
    {
        const char* mName;
        Certificate mCertificate;
        bool mAccepted;
    };
    std::vector<LoopbackCase> LoopbackCases();

    // A CA shared by the whole process (made on first use, removed at exit), already trusted
    // through TrustForProcess. Use it for servers the client must accept.
    static TestCA& Trusted();
    // Sets SSL_CERT_FILE to the CA's certificate (see above).
    static void TrustForProcess(const TestCA& ca);
    // Trusted(), then the process's TLS client set-up (Poco::Velmora::SSLContextInitializer), once.
    // Call it before the first HTTPS request of a test program that does not construct an
    // UpdateManager first (the manager's construction runs the same set-up).
    static void SetUpTrustedClient();

private:
    void Create(const std::string& commonName);
    void Run(const std::string& command) const;

    std::string mFolder;
    std::string mCertificatePath;
    std::string mKeyPath;
    int mSerial = 0;
    bool mKeepFolder = false;
    bool mHasLocalhost = false;
    Certificate mLocalhost;
    bool mHasOtherName = false;
    Certificate mOtherName;
};

} // namespace testsupport
