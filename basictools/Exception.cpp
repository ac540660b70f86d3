#include "basictools/Exception.h"

namespace Velmora {

CException::CException(const std::string& message, const char* file, int line)
    : mMessage(message + "(" + (file != nullptr ? file : "") + ":" + std::to_string(line) + ")")
{}

CException::~CException() = default;

const char* CException::what() const noexcept
{
    return mMessage.c_str();
}

} // namespace Velmora
