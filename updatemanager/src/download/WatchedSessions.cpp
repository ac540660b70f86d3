#include "updatemanager/src/download/WatchedSessions.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/X509Certificate.h>

#include <openssl/x509v3.h>

#include <utility>

namespace Velmora {
namespace UpdateManager {

WatchedHttpSession::WatchedHttpSession(const std::string& inHost, std::uint16_t inPort, ConnectionWatch inWatch)
    : HTTPClientSession(inHost, inPort), mWatch(std::move(inWatch))
{}

void WatchedHttpSession::connect(const Poco::Net::SocketAddress& inAddress)
{
    const Poco::Net::StreamSocket socket(inAddress.family());
    attachSocket(socket);
    mWatch(static_cast<int>(socket.impl()->sockfd()));
    HTTPSession::connect(inAddress);
}

WatchedHttpsSession::WatchedHttpsSession(const std::string& inHost, std::uint16_t inPort, ConnectionWatch inWatch)
    : HTTPSClientSession(inHost, inPort), mWatch(std::move(inWatch))
{}

void WatchedHttpsSession::connect(const Poco::Net::SocketAddress& inAddress)
{
    // The TLS socket over a plain one that already has its descriptor, with the settings of
    // the socket it replaces.
    const Poco::Net::SecureStreamSocket previous(socket());
    const Poco::Net::StreamSocket plain(inAddress.family());
    Poco::Net::SecureStreamSocket secure(Poco::Net::StreamSocket(new Poco::Net::SecureStreamSocketImpl(
        static_cast<Poco::Net::StreamSocketImpl*>(plain.impl()), previous.context())));
    // The name goes out as the server name (SNI) of the handshake; a literal address never does.
    Poco::Net::IPAddress literal;
    const bool isLiteral = Poco::Net::IPAddress::tryParse(getHost(), literal);
    secure.setPeerHostName(isLiteral ? std::string() : NameWithoutRootDot(getHost()));
    secure.setLazyHandshake(previous.getLazyHandshake());
    attachSocket(secure);
    mWatch(static_cast<int>(plain.impl()->sockfd()));
    // The base's connect would give an empty name the host's; without a proxy or a session
    // cache (neither is used here) it does no more than the plain connect.
    if (isLiteral)
        Poco::Net::HTTPSession::connect(inAddress);
    else
        HTTPSClientSession::connect(inAddress);
    if (secure.getLazyHandshake())
        secure.completeHandshake();
    CheckPeerName(secure);
}

// The chain was verified in the handshake; a certificate for another host ends the connection
// before anything is sent on it.
void WatchedHttpsSession::CheckPeerName(Poco::Net::SecureStreamSocket& ioSecure)
{
    const Poco::Net::X509Certificate certificate = ioSecure.peerCertificate();
    const std::string& host = getHost();
    if (CertificateNamesHost(certificate, host))
        return;
    ioSecure.abort();
    throw Poco::Net::CertificateValidationException("Unacceptable certificate from " + host,
                                                    "it names another host: " + certificate.subjectName());
}

bool CertificateNamesHost(const Poco::Net::X509Certificate& inCertificate, const std::string& inHost)
{
    X509* const peer = const_cast<X509*>(inCertificate.certificate());
    const std::string name = NameWithoutRootDot(inHost);
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(inHost, literal))
        return X509_check_ip(peer, static_cast<const unsigned char*>(literal.addr()), literal.length(), 0) == 1;
    // "127.0.0.1." is no address, and as a name it would be compared with the DNS names, which
    // an address never is.
    if (Poco::Net::IPAddress::tryParse(name, literal))
        return false;
    return X509_check_host(peer, name.c_str(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

std::string NameWithoutRootDot(const std::string& inHost)
{
    if (inHost.size() > 1 && inHost.back() == '.')
        return inHost.substr(0, inHost.size() - 1);
    return inHost;
}

} // namespace UpdateManager
} // namespace Velmora
