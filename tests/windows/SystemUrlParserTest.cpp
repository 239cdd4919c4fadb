// The engine's address parser on the system's InternetCrackUrlA and InternetCreateUrlA: the
// addresses a download is given in practice split and rebuild as they do on the stand-in
// (tests/engine/inet/UrlParserTest.cpp has the whole table there). Where Wine's answers differ,
// for addresses that are malformed or unusual, tests/windows/README.md lists them.
#include <gtest/gtest.h>

#include "engine/inet/clUriUtils.h"

namespace {

struct TCase {
    const char* Url;
    const char* AbsoluteUri;
    TclUrlType UrlType;
    const char* Host;
    int Port;
    const char* UserName;
    const char* Password;
    const char* Urlpath;
    const char* Extra;
};

const TCase Cases[] = {
    {"www.example.com/dir/setup.exe", "http://www.example.com/dir/setup.exe", utHTTP,
     "www.example.com", 80, "", "", "/dir/setup.exe", ""},
    {"http://host/dir/my file.exe", "http://host/dir/my%20file.exe", utHTTP, "host", 80, "", "",
     "/dir/my file.exe", ""},
    {"ftp://user:secret@ftp.example.com/pub/file.zip",
     "ftp://user:secret@ftp.example.com/pub/file.zip", utFTP, "ftp.example.com", 21, "user",
     "secret", "/pub/file.zip", ""},
    {"http://user@host/x", "http://user@host/x", utHTTP, "host", 80, "user", "", "/x", ""},
    {"http://user:@host/x", "http://user@host/x", utHTTP, "host", 80, "user", "", "/x", ""},
    {"https://secure.example.com/x", "https://secure.example.com/x", utHTTPS, "secure.example.com",
     443, "", "", "/x", ""},
    {"https://secure.example.com:8443/x", "https://secure.example.com:8443/x", utHTTPS,
     "secure.example.com", 8443, "", "", "/x", ""},
    {"http://host:80/x", "http://host/x", utHTTP, "host", 80, "", "", "/x", ""},
    {"http://host:65535/x", "http://host:65535/x", utHTTP, "host", 65535, "", "", "/x", ""},
    {"http://host/a?q", "http://host/a?q", utHTTP, "host", 80, "", "", "/a", "?q"},
    {"http://host/dir/setup.exe?x=1#top", "http://host/dir/setup.exe?x=1#top", utHTTP, "host", 80,
     "", "", "/dir/setup.exe", "?x=1#top"},
    {"http://host/a b?c d", "http://host/a%20b?c%20d", utHTTP, "host", 80, "", "", "/a b", "?c d"},
};

TEST(SystemUrlParser, EverydayAddressesSplitAndRebuildAsOnTheStandIn) {
    for (const TCase& c : Cases) {
        SCOPED_TRACE(c.Url);
        TclUrlParser parser;
        EXPECT_EQ(parser.Parse(c.Url), c.AbsoluteUri);
        EXPECT_EQ(parser.UrlType(), c.UrlType);
        EXPECT_EQ(parser.Host(), c.Host);
        EXPECT_EQ(parser.Port(), c.Port);
        EXPECT_EQ(parser.UserName(), c.UserName);
        EXPECT_EQ(parser.Password(), c.Password);
        EXPECT_EQ(parser.Urlpath(), c.Urlpath);
        EXPECT_EQ(parser.Extra(), c.Extra);
    }
}

}  // namespace
