// An HTTP answer as HttpClient reads it from a loopback server: the status line, Content-Length,
// Content-Range, Content-Disposition, then the body as the downloader reads it. The first byte
// chooses the request: bit 0 asks from byte 100 on (a resumed download), bit 1 sets a body limit
// of 1000 bytes (as the resources request has one).

#include <memory>
#include <sstream>

#include "FuzzSupport.h"
#include "updatemanager/src/download/HttpClient.h"

using namespace Velmora::UpdateManager;

namespace {

fuzzsupport::LoopbackServer& Server()
{
    static fuzzsupport::LoopbackServer server;
    return server;
}

bool HasControlCharacter(const std::string& inText)
{
    for (const unsigned char c : inText)
    {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    if (inSize < 1)
        return 0;
    const std::uint8_t mode = inData[0];
    const std::string answer = fuzzsupport::AsText(inData + 1, inSize - 1);
    const std::int64_t start = (mode & 1) != 0 ? 100 : 0;
    const std::int64_t limit = (mode & 2) != 0 ? 1000 : 0;
    Server().SetAnswer(answer);

    HttpClient client;
    client.SetStartPosition(start);
    client.SetBodyLimit(limit);
    client.SendRequest("http://127.0.0.1:" + std::to_string(Server().GetPort()) + "/files/Setup.zip", {});
    std::ostringstream body;
    int reads = 0;
    while (client.IsConnected() && client.HasBytesToRead())
    {
        client.ReadChunk(body);
        // The answer is finite and the server ends it: the read must end too.
        FUZZ_CHECK(++reads <= static_cast<int>(inSize) + 2);
    }

    const std::int64_t length = client.GetContentLength();
    const std::int64_t read = static_cast<std::int64_t>(body.str().size());
    const HttpResult result = client.GetResult();
    FUZZ_CHECK(read <= static_cast<std::int64_t>(answer.size()));
    // A declared length bounds what is read; a complete body is the declared length.
    if (length >= 0)
    {
        FUZZ_CHECK(read <= length);
        if (result == kHttpComplete && client.GetStatus() != 416)
            FUZZ_CHECK(read == length);
    }
    // A body above the limit is never taken whole.
    if (limit > 0 && result == kHttpComplete)
        FUZZ_CHECK(read <= limit);
    // The extension comes from the address or a file name: a dot first, no control character.
    const std::string extension = client.GetExtension();
    FUZZ_CHECK(extension.empty() || extension[0] == '.');
    FUZZ_CHECK(!HasControlCharacter(extension));
    // A 206 answer is taken only for the range asked, and whole only when its range reaches the
    // file's end.
    if (client.GetStatus() == 206 && result == kHttpComplete)
    {
        FUZZ_CHECK(start > 0 && client.GetRangeStart() == start);
        FUZZ_CHECK(client.GetRangeTotal() == -1 || client.GetTotalLength() >= client.GetRangeTotal() ||
                   client.GetContentLength() == -1);
    }
    // No answer is read with a negative length other than the unknown one.
    FUZZ_CHECK(length >= -1);
    // The body starts at the asked byte, or at 0 when the whole file came.
    FUZZ_CHECK(client.GetStartPosition() == start || client.GetStartPosition() == 0);
    // The progress of an answer taken is a fraction (a refused one is not read as a download).
    const bool taken = result == kHttpComplete || result == kHttpInterrupted || client.IsConnected();
    const double progress = client.GetProgress();
    if (taken)
        FUZZ_CHECK(progress >= 0.0 && progress <= 1.0);
    return 0;
}
