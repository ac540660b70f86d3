#pragma once

#include "updatemanager/src/download/ChunkedBody.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Poco {
namespace Net {
class SecureStreamSocket;
class X509Certificate;
} // namespace Net
} // namespace Poco

namespace Velmora {
namespace UpdateManager {

// Called with the descriptor of a socket before it connects; raises when the request has ended.
using ConnectionWatch = std::function<void(int)>;

// Sessions whose every connection is made on a socket that the client watches from before its
// connect: a stop, the deadline or the slow-transfer floor ends a connect or a TLS handshake that
// does not progress as it ends a read. Only the socket is made early; the connect, the handshake
// and the certificate checks are the session's own.
class WatchedHttpSession : public Poco::Net::HTTPClientSession, public ConnectionBytes
{
public:
    WatchedHttpSession(const std::string& inHost, std::uint16_t inPort, ConnectionWatch inWatch);

    int NextByte() override { return get(); }
    int ReadBytes(char* outBytes, std::streamsize inCount) override { return read(outBytes, inCount); }

protected:
    void connect(const Poco::Net::SocketAddress& inAddress) override;

private:
    ConnectionWatch mWatch;
};

// The same over TLS; after the handshake the peer's certificate must name the host of the address
// (CertificateNamesHost), else the connection ends before anything is sent on it.
class WatchedHttpsSession : public Poco::Net::HTTPSClientSession, public ConnectionBytes
{
public:
    WatchedHttpsSession(const std::string& inHost, std::uint16_t inPort, ConnectionWatch inWatch);

    int NextByte() override { return get(); }
    int ReadBytes(char* outBytes, std::streamsize inCount) override { return read(outBytes, inCount); }

protected:
    void connect(const Poco::Net::SocketAddress& inAddress) override;

private:
    void CheckPeerName(Poco::Net::SecureStreamSocket& ioSecure);

    ConnectionWatch mWatch;
};

// Whether the certificate names the host, whatever the host resolves to: a name one of its DNS
// names (its common name when it has none; a wildcard only as a whole label), an address literal
// one of its IP addresses. Nothing is looked up. A name's trailing dot does not count.
bool CertificateNamesHost(const Poco::Net::X509Certificate& inCertificate, const std::string& inHost);

// The name as the TLS server name and the certificate check take it: one trailing dot dropped
// ("localhost." is "localhost"; TLS forbids the dot in the server name).
std::string NameWithoutRootDot(const std::string& inHost);

} // namespace UpdateManager
} // namespace Velmora
