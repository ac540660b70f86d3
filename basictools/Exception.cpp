/*
 * Builds the exception text once at construction, so what() only returns the stored string's
 * characters.
 */
#include "basictools/Exception.h"

namespace Velmora {

CException::CException(const std::string& inMessage, const char* inFile, int inLine)
    : mMessage(inMessage + "(" + (inFile != nullptr ? inFile : "") + ":" + std::to_string(inLine) + ")")
{}

CException::~CException() = default;

const char* CException::what() const noexcept
{
    return mMessage.c_str();
}

} // namespace Velmora
