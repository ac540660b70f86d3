#pragma once

#include <exception>
#include <string>

namespace Velmora {

// Exception whose text carries its source location: message "(" file ":" line ")".
class CException : public std::exception
{
public:
    CException(const std::string& inMessage, const char* inFile, int inLine);
    ~CException() override;

    const char* what() const noexcept override;

private:
    std::string mMessage;
};

} // namespace Velmora

// Throws a Velmora::CException located at the throwing line.
#define VELMORA_THROW(message) throw ::Velmora::CException((message), __FILE__, __LINE__)
