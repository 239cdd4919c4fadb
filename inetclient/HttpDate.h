// HTTP dates: the three forms of RFC 9110 (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the
// obsolete RFC 850 form "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994"),
// and the variants seen in cookie expiry dates ("Sun, 06-Nov-1994 08:49:37 GMT").
#pragma once

#include <cstdint>
#include <string_view>

#include "inetclient/WinInet.h"

namespace inetclient {

// Always UTC; the day of the week is computed, not taken from the text.
bool ParseHttpDate(std::string_view text, SYSTEMTIME& time);
// Seconds since 1970-01-01 UTC.
std::int64_t SystemTimeToUnix(const SYSTEMTIME& time);
SYSTEMTIME UnixToSystemTime(std::int64_t seconds);
FILETIME UnixToFileTime(std::int64_t seconds);

}  // namespace inetclient
