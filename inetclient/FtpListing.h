// Directory listings of FTP servers: the Unix "ls -l" form and the DOS form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace inetclient {

struct FtpEntry {
    std::string name;
    std::int64_t size = 0;
    bool directory = false;
    std::int64_t modified = -1;  // seconds since 1970 UTC; -1 when unknown
};

// `now` (seconds since 1970) places dates that the listing gives without a year.
bool ParseFtpListLine(std::string_view line, std::int64_t now, FtpEntry& entry);

}  // namespace inetclient
