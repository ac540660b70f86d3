#pragma once

#include <cstddef>
#include <string>

namespace Poco {
class URI;
} // namespace Poco

namespace Velmora {
namespace UpdateManager {

// The address as a log line shows it: without anything that could be its user information
// ("https://user:pw@host/x" gives "https://host/x"; so does "https://user:p/w@host/x", and
// "https://host/a@b.zip" gives "https://b.zip"), its control characters escaped.
std::string StripUserInfo(const std::string& inUrl);

// Text from outside (an answer's header or body) as a log line shows it: every "//" loses what
// follows it up to the last "@" before the next blank or line end, the first inMaxBytes bytes are
// kept, control characters escaped (the text stays one line).
std::string TextForLog(const std::string& inText, std::size_t inMaxBytes);

// The address without the user information that the URI parser finds in it (the authority runs to
// the first "/", "?" or "#", its user information to the last "@" in it; an address the parser
// does not take loses everything up to its last "@"). What a downloaded file is named after.
std::string RemoveUserInfo(const std::string& inUrl);

// The request line's target: the path as the address writes it (an encoded "/" stays encoded),
// "/" when there is none, then the query as it is. inAddress has its scheme; inUri is its parse.
std::string RequestTarget(const std::string& inAddress, const Poco::URI& inUri);

// The address with the ";" and "," of its path percent-encoded (the request target leaves them as
// written): the resources request's list of SKUs travels as its server reads it, "ABC%3BDEF".
std::string WithListSeparatorsEncoded(const std::string& inAddress);

// Extension of the address's last path segment ("" when it has none).
std::string PathExtension(const Poco::URI& inUri);

// Extension of the file name in a Content-Disposition value ("attachment; filename=\"Setup 1.2.dmg\""
// gives ".dmg"); empty when there is no file name or it has no dot. A quoted name runs to its
// closing quote, blanks and ";" included. A name holding a control character is refused (empty).
std::string DispositionExtension(const std::string& inDisposition);

} // namespace UpdateManager
} // namespace Velmora
