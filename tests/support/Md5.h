#pragma once

#include <string>

namespace testsupport {

// The MD5 of the bytes, in lower-case hexadecimal (as the resources answers give checksums).
std::string Md5Of(const std::string& bytes);

} // namespace testsupport
