// The server's last reply text, per thread, as InternetGetLastResponseInfoA reports it.
#pragma once

#include <string>

namespace inetclient {

void SetLastResponseText(std::string text);

}  // namespace inetclient
