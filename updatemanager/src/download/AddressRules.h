#pragma once

#include <string>

namespace Poco {
class URI;
} // namespace Poco

namespace Velmora {
namespace UpdateManager {

// The address without its user information ("https://user:pw@host/x" gives "https://host/x"),
// for log lines.
std::string StripUserInfo(const std::string& inUrl);

// The request line's target: the path as the address writes it (an encoded "/" stays encoded),
// "/" when there is none, then the query as it is. inAddress has its scheme; inUri is its parse.
std::string RequestTarget(const std::string& inAddress, const Poco::URI& inUri);

// Extension of the address's last path segment ("" when it has none).
std::string PathExtension(const Poco::URI& inUri);

// Extension of the file name in a Content-Disposition value ("attachment; filename=\"Setup 1.2.dmg\""
// gives ".dmg"); empty when there is no file name or it has no dot. A quoted name runs to its
// closing quote, blanks and ";" included. A name holding a control character is refused (empty).
std::string DispositionExtension(const std::string& inDisposition);

} // namespace UpdateManager
} // namespace Velmora
