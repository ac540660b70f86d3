/*
 * Hashes the bytes with Poco's MD5 engine and returns the digest as hexadecimal text.
 */
#include "support/Md5.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

namespace testsupport {

std::string Md5Of(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace testsupport
