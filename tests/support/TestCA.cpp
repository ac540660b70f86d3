/*
 * Builds a small certificate authority with the openssl command line and issues server
 * certificates signed by it. Each step writes an extension file into the CA folder and runs
 * openssl through std::system; the output goes to a per-process file whose contents are quoted in
 * the exception when a step fails. Server certificates are issued on first use and cached in the
 * CA object. Trusted creates one process-wide CA and points SSL_CERT_FILE at it, and
 * SetUpTrustedClient then builds a single SSL context initializer.
 */
#include "support/TestCA.h"

#include "support/TempDir.h"

#include "platform/Shell.h"

#include "updatemanager/src/download/SSLContextInitializer.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace testsupport {

namespace {

using Velmora::Platform::ShellQuote;

std::string MakeTempFolder()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR falls back to /tmp, just as an unset one does.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/updater-testca-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("TestCA: cannot create a temporary folder");
    return std::string(buffer.data());
}

} // namespace

// This constructor reuses a CA already present in the folder and never deletes the folder, so
// several processes can share one CA.
TestCA::TestCA(const std::string& commonName, const std::string& folder) : mFolder(folder), mKeepFolder(true)
{
    fs::create_directories(mFolder);
    mCertificatePath = mFolder + "/ca.pem";
    mKeyPath = mFolder + "/ca.key";
    // Server certificates of each process get names of their own.
    mSerial = static_cast<int>(::getpid() % 100000) * 100;
    // Two processes starting at once must not both make (and overwrite) the CA.
    const int lock = ::open((mFolder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock blocks until any other holder closes its descriptor, so the existence check and the
    // creation below run one process at a time.
    if (lock >= 0)
        ::flock(lock, LOCK_EX);
    try
    {
        // Both files must exist; if only one is present, the CA is created again and both files
        // are overwritten.
        if (!(fs::exists(mCertificatePath) && fs::exists(mKeyPath)))
            Create(commonName);
    }
    catch (...)
    {
        // The lock is released on the error path as well, before the exception is rethrown, so a
        // failed openssl run does not leave other processes waiting.
        if (lock >= 0)
            ::close(lock);
        throw;
    }
    if (lock >= 0)
        ::close(lock);
}

TestCA::TestCA(const std::string& commonName) : mFolder(MakeTempFolder())
{
    mCertificatePath = mFolder + "/ca.pem";
    mKeyPath = mFolder + "/ca.key";
    Create(commonName);
}

void TestCA::Create(const std::string& commonName)
{
    const std::string ext = mFolder + "/ca.ext";
    {
        std::ofstream out(ext);
        // The distinguished-name section is empty because -subj supplies the name; v3_ca makes the
        // certificate a CA that may sign certificates and revocation lists.
        out << "[req]\ndistinguished_name=dn\n[dn]\n[v3_ca]\n"
               "basicConstraints=critical,CA:TRUE\n"
               "keyUsage=critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier=hash\n";
    }
    try
    {
        // Creates a self-signed (-x509) P-256 key pair with no passphrase (-nodes), valid for
        // three days.
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 3"
            " -config " +
            ShellQuote(ext) +
            " -extensions v3_ca"
            " -subj " +
            ShellQuote("/CN=" + commonName) + " -keyout " + ShellQuote(mKeyPath) + " -out " +
            ShellQuote(mCertificatePath));
    }
    catch (...)
    {
        // The destructor does not run when a constructor throws, so a folder that is not kept is
        // removed here, leaving nothing behind.
        if (!mKeepFolder)
        {
            boost::system::error_code ec;
            fs::remove_all(mFolder, ec);
        }
        throw;
    }
}

TestCA::~TestCA()
{
    // A kept folder may be shared with other processes, so it outlives the object.
    if (mKeepFolder)
        return;
    boost::system::error_code ec;
    fs::remove_all(mFolder, ec);
}

std::string TestCA::CertificatePem() const
{
    return ReadWholeFile(mCertificatePath);
}

void TestCA::Run(const std::string& command) const
{
    // The pid in the output file's name stops processes that share the folder from writing into
    // each other's output.
    const std::string output = mFolder + "/openssl-" + std::to_string(::getpid()) + ".out";
    const std::string full = command + " >" + ShellQuote(output) + " 2>&1";
    const int rc = std::system(full.c_str());
    if (rc != 0)
        throw std::runtime_error("TestCA: openssl failed (" + command + "): " + ReadWholeFile(output));
}

TestCA::Certificate TestCA::IssueServerCertificate(const std::string& commonName,
                                                   const std::vector<std::string>& dnsNames,
                                                   const std::vector<std::string>& ipAddresses)
{
    // Example: with mSerial at 2345600, the first call uses the stem server2345601 and the openssl
    // serial 1000 + 2345601 = 2346601.
    const std::string stem = mFolder + "/server" + std::to_string(++mSerial);
    Certificate cert{stem + ".pem", stem + ".key"};
    const std::string csr = stem + ".csr";
    const std::string ext = stem + ".ext";
    {
        std::ofstream out(ext);
        out << "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "authorityKeyIdentifier=keyid\n";
        std::string san;
        for (const auto& name : dnsNames)
            san += (san.empty() ? "" : ",") + std::string("DNS:") + name;
        for (const auto& ip : ipAddresses)
            san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
        if (!san.empty())
            out << "subjectAltName=" << san << "\n";
    }
    // The key and signing request are created first, then the CA signs the request with the
    // extension file, giving a certificate valid for two days.
    Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256"
        " -subj " +
        ShellQuote("/CN=" + commonName) + " -keyout " + ShellQuote(cert.mKeyPath) + " -out " + ShellQuote(csr));
    Run("openssl x509 -req -sha256 -days 2 -in " + ShellQuote(csr) + " -CA " + ShellQuote(mCertificatePath) +
        " -CAkey " + ShellQuote(mKeyPath) + " -set_serial " + std::to_string(1000 + mSerial) + " -extfile " +
        ShellQuote(ext) + " -out " + ShellQuote(cert.mCertificatePath));
    return cert;
}

const TestCA::Certificate& TestCA::LocalhostCertificate()
{
    // Issued only on the first call for this CA object; later calls return the cached certificate
    // by reference.
    if (!mHasLocalhost)
    {
        mLocalhost = IssueServerCertificate("localhost", {"localhost"}, {"127.0.0.1"});
        mHasLocalhost = true;
    }
    return mLocalhost;
}

const TestCA::Certificate& TestCA::OtherNameCertificate()
{
    if (!mHasOtherName)
    {
        mOtherName = IssueServerCertificate("other.example", {"other.example"}, {});
        mHasOtherName = true;
    }
    return mOtherName;
}

std::vector<TestCA::LoopbackCase> TestCA::LoopbackCases()
{
    // The flag is false for the certificate that names only other.example and true for the one
    // that names localhost and 127.0.0.1.
    return {{"other.example", OtherNameCertificate(), false},
            {"localhost and 127.0.0.1", LocalhostCertificate(), true}};
}

TestCA& TestCA::Trusted()
{
    // C++ initialises a static local only once, even with concurrent callers, so each process
    // creates and trusts the shared CA a single time.
    static TestCA* shared = [] {
        static TestCA ca("Updater Trusted Test CA");
        TrustForProcess(ca);
        return &ca;
    }();
    return *shared;
}

void TestCA::SetUpTrustedClient()
{
    Trusted();
    // Built once per process, and only after Trusted has set SSL_CERT_FILE.
    static Poco::Velmora::SSLContextInitializer initializer;
}

// Overwrites any earlier SSL_CERT_FILE for the whole process with this CA's certificate path.
void TestCA::TrustForProcess(const TestCA& ca)
{
    ::setenv("SSL_CERT_FILE", ca.CertificatePath().c_str(), 1);
}

} // namespace testsupport
