#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Velmora {
namespace IPC {

// Result of every message-client operation: a code and a text (the clients leave the text empty).
class IPCErrorCode
{
public:
    static constexpr std::int32_t kNoError = 0;
    static constexpr std::int32_t kXPCError = 1;         // an XPC error other than invalid / interrupted
    static constexpr std::int32_t kConnectionError = 2;  // no connection, peer gone, send or receive failed
    static constexpr std::int32_t kTimeout = 3;          // a send, a started frame or a reply not done in time
    static constexpr std::int32_t kBusy = 4;             // a reply is still pending, or the client shut down
    static constexpr std::int32_t kNoPendingRequest = 5; // WaitReply without a request
    static constexpr std::int32_t kMalformedMessage = 6; // a received frame that breaks the format

    IPCErrorCode() = default;
    IPCErrorCode(std::int32_t inCode) : mCode(inCode) {}
    IPCErrorCode(std::int32_t inCode, std::string inMessage) : mCode(inCode), mMessage(std::move(inMessage)) {}
    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;
    virtual ~IPCErrorCode() = default;

    bool IsError() const { return mCode != kNoError; }

    // Codes only; the texts are not compared.
    bool operator==(const IPCErrorCode& inOther) const { return mCode == inOther.mCode; }
    bool operator!=(const IPCErrorCode& inOther) const { return mCode != inOther.mCode; }

    // The shared no-error value (code 0, empty text).
    static const IPCErrorCode& NoError();

    std::int32_t mCode = kNoError;
    std::string mMessage;
};

} // namespace IPC
} // namespace Velmora
