// The URL parser and the client library's splitter and builder behind it, loaded through the
// binding from beside the test program.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/inet/clUriUtils.h"
#include "engine/inet/clWinInet.h"
#include "platform/LastError.h"

namespace {

struct TParseCase {
    const char* Url;
    const char* AbsoluteUri;
    TclUrlType UrlType;
    const char* Host;
    int Port;
    const char* UserName;
    const char* Password;
    const char* Urlpath;
    const char* Extra;
    const char* AbsolutePath;
};

void PrintTo(const TParseCase& c, std::ostream* out) {
    *out << '"' << c.Url << '"';
}

const TParseCase ParseCases[] = {
    // A host and path without a scheme are an http URL.
    {"www.example.com/dir/setup.exe", "http://www.example.com/dir/setup.exe", utHTTP,
     "www.example.com", 80, "", "", "/dir/setup.exe", "", "/dir/setup.exe"},
    {"localhost:8080/file.bin", "http://localhost:8080/file.bin", utHTTP, "localhost", 8080, "", "",
     "/file.bin", "", "/file.bin"},
    {"  www.example.com/a", "http://www.example.com/a", utHTTP, "www.example.com", 80, "", "", "/a",
     "", "/a"},
    // Spaces: kept in the path, written as %20 in the results; blanks around the URL dropped.
    {"http://host/dir/my file.exe", "http://host/dir/my%20file.exe", utHTTP, "host", 80, "", "",
     "/dir/my file.exe", "", "/dir/my%20file.exe"},
    {" \t http://host/a b c.exe \r\n", "http://host/a%20b%20c.exe", utHTTP, "host", 80, "", "",
     "/a b c.exe", "", "/a%20b%20c.exe"},
    // User information.
    {"ftp://user:secret@ftp.example.com/pub/file.zip",
     "ftp://user:secret@ftp.example.com/pub/file.zip", utFTP, "ftp.example.com", 21, "user",
     "secret", "/pub/file.zip", "", "/pub/file.zip"},
    {"http://user@host/x", "http://user@host/x", utHTTP, "host", 80, "user", "", "/x", "", "/x"},
    {"http://:pw@host/x", "http://:pw@host/x", utHTTP, "host", 80, "", "pw", "/x", "", "/x"},
    {"http://user:@host/x", "http://user@host/x", utHTTP, "host", 80, "user", "", "/x", "", "/x"},
    {"http://user:p@ss@host/x", "http://user:p@ss@host/x", utHTTP, "host", 80, "user", "p@ss", "/x",
     "", "/x"},
    // Ports: the standard one when none is named, an explicit one as given.
    {"https://secure.example.com/x", "https://secure.example.com/x", utHTTPS, "secure.example.com",
     443, "", "", "/x", "", "/x"},
    {"https://secure.example.com:8443/x", "https://secure.example.com:8443/x", utHTTPS,
     "secure.example.com", 8443, "", "", "/x", "", "/x"},
    {"http://host:80/x", "http://host/x", utHTTP, "host", 80, "", "", "/x", "", "/x"},
    {"http://host:/x", "http://host/x", utHTTP, "host", 80, "", "", "/x", "", "/x"},
    {"http://host:65535/x", "http://host:65535/x", utHTTP, "host", 65535, "", "", "/x", "", "/x"},
    {"gopher://gopher.example.com/1", "gopher://gopher.example.com/1", utGOPHER,
     "gopher.example.com", 70, "", "", "/1", "", "/1"},
    // Path and extra.
    {"http://host", "http://host", utHTTP, "host", 80, "", "", "", "", "/"},
    {"http://host/a?q", "http://host/a?q", utHTTP, "host", 80, "", "", "/a", "?q", "/a?q"},
    {"http://host/a#f", "http://host/a#f", utHTTP, "host", 80, "", "", "/a", "#f", "/a?#f"},
    {"http://host/dir/setup.exe?x=1#top", "http://host/dir/setup.exe?x=1#top", utHTTP, "host", 80,
     "", "", "/dir/setup.exe", "?x=1#top", "/dir/setup.exe?x=1#top"},
    {"http://host/a#f?x", "http://host/a#f?x", utHTTP, "host", 80, "", "", "/a", "#f?x", "/a?#f?x"},
    {"http://host?q=1", "http://host?q=1", utHTTP, "host", 80, "", "", "", "?q=1", "?q=1"},
    {"http://host/a b?c d", "http://host/a%20b?c%20d", utHTTP, "host", 80, "", "", "/a b", "?c d",
     "/a%20b?c%20d"},
    {"http://*/", "http://*/", utHTTP, "*", 80, "", "", "/", "", "*"},
    // The scheme is matched without regard to case; the host keeps its case.
    {"HTTP://Host.Example.COM/Path", "http://Host.Example.COM/Path", utHTTP, "Host.Example.COM", 80,
     "", "", "/Path", "", "/Path"},
    // An IPv6 address is the host without its brackets; the rebuilt URL has them again.
    {"http://[::1]:8080/x", "http://[::1]:8080/x", utHTTP, "::1", 8080, "", "", "/x", "", "/x"},
    {"http://[2001:db8::7]/x", "http://[2001:db8::7]/x", utHTTP, "2001:db8::7", 80, "", "", "/x",
     "", "/x"},
    {"https://u:p@[fe80::1%25eth0]:99/x?y", "https://u:p@[fe80::1%25eth0]:99/x?y", utHTTPS,
     "fe80::1%25eth0", 99, "u", "p", "/x", "?y", "/x?y"},
    // Other schemes.
    {"file:///tmp/setup.exe", "file:///tmp/setup.exe", utFILE, "", 0, "", "", "/tmp/setup.exe", "",
     "/tmp/setup.exe"},
    {"file://server/share/setup.exe", "file://server/share/setup.exe", utFILE, "server", 0, "", "",
     "/share/setup.exe", "", "/share/setup.exe"},
    {"mailto:someone@example.com?subject=hi", "mailto:someone@example.com?subject=hi", utMAILTO, "",
     0, "", "", "someone@example.com", "?subject=hi", "someone@example.com?subject=hi"},
    {"news:comp.lang.misc", "news:comp.lang.misc", utNEWS, "", 0, "", "", "comp.lang.misc", "",
     "comp.lang.misc"},
    {"news://news.example.com:119/comp.lang", "news://news.example.com:119/comp.lang", utNEWS,
     "news.example.com", 119, "", "", "/comp.lang", "", "/comp.lang"},
};

class UrlParserCases : public testing::TestWithParam<TParseCase> {};

TEST_P(UrlParserCases, SplitsAndNormalises) {
    const TParseCase& c = GetParam();
    TclUrlParser parser;
    EXPECT_EQ(parser.Parse(c.Url), c.AbsoluteUri);
    EXPECT_EQ(parser.AbsoluteUri(), c.AbsoluteUri);
    EXPECT_EQ(parser.UrlType(), c.UrlType);
    EXPECT_EQ(parser.Host(), c.Host);
    EXPECT_EQ(parser.Port(), c.Port);
    EXPECT_EQ(parser.UserName(), c.UserName);
    EXPECT_EQ(parser.Password(), c.Password);
    EXPECT_EQ(parser.Urlpath(), c.Urlpath);
    EXPECT_EQ(parser.Extra(), c.Extra);
    EXPECT_EQ(parser.AbsolutePath(), c.AbsolutePath);

    // The result is an absolute URL that parses again to the same address.
    TclUrlParser again;
    EXPECT_EQ(again.Parse(parser.AbsoluteUri()), parser.AbsoluteUri());
    EXPECT_EQ(again.Host(), parser.Host());
    EXPECT_EQ(again.Port(), parser.Port());
    EXPECT_EQ(again.UrlType(), parser.UrlType());
}

INSTANTIATE_TEST_SUITE_P(Table, UrlParserCases, testing::ValuesIn(ParseCases));

struct TFailureCase {
    const char* Url;
    DWORD Error;
    // Whether the split succeeded, so that the fields stay read although the rebuild failed.
    const char* HostAfterwards;
};

const std::string LongHost(256, 'h');
const std::string LongestHost(255, 'h');
const std::string LongPath = "/" + std::string(2047, 'p');
const std::string LongExtra = "?" + std::string(4095, 'e');
const std::string LongUser(128, 'u');
const std::string LongPassword(128, 'w');
const std::string LongScheme = std::string(40, 'x');
// Fits every buffer, but the rebuilt URL is longer than 2054 characters.
const std::string LongUrl = "http://host/" + std::string(2000, 'p') + "?" + std::string(100, 'e');

std::vector<TFailureCase> FailureCases() {
    static const std::string longHostUrl = "http://" + LongHost + "/x";
    static const std::string longPathUrl = "http://host" + LongPath;
    static const std::string longExtraUrl = "http://host/x" + LongExtra;
    static const std::string longUserUrl = "http://" + LongUser + "@host/x";
    static const std::string longPasswordUrl = "http://u:" + LongPassword + "@host/x";
    return {
        // No known scheme, and no retry for an empty text.
        {"", ERROR_INTERNET_UNRECOGNIZED_SCHEME, ""},
        // A scheme that is written out but unknown is not tried as http.
        {"sftp://host/x", ERROR_INTERNET_UNRECOGNIZED_SCHEME, ""},
        {"http://host:99999/x", ERROR_INTERNET_INVALID_URL, ""},
        {"http://host:0/x", ERROR_INTERNET_INVALID_URL, ""},
        {"http://host:8a/x", ERROR_INTERNET_INVALID_URL, ""},
        {"http://host:123456/x", ERROR_INTERNET_INVALID_URL, ""},
        {"http://[::1/x", ERROR_INTERNET_INVALID_URL, ""},
        {"http://[::1]x/", ERROR_INTERNET_INVALID_URL, ""},
        {"http://[zz]/", ERROR_INTERNET_INVALID_URL, ""},
        {"http:///path", ERROR_INTERNET_INVALID_URL, ""},
        {"http://us er@/x", ERROR_INTERNET_INVALID_URL, ""},
        {"http://my host/x", ERROR_INTERNET_INVALID_URL, ""},
        {"http:host/x", ERROR_INTERNET_INVALID_URL, ""},
        // Components longer than their buffers.
        {longHostUrl.c_str(), ERROR_INSUFFICIENT_BUFFER, ""},
        {longPathUrl.c_str(), ERROR_INSUFFICIENT_BUFFER, ""},
        {longExtraUrl.c_str(), ERROR_INSUFFICIENT_BUFFER, ""},
        {longUserUrl.c_str(), ERROR_INSUFFICIENT_BUFFER, ""},
        {longPasswordUrl.c_str(), ERROR_INSUFFICIENT_BUFFER, ""},
        // A rebuilt URL too long for its buffer: the fields read before the rebuild stay.
        {LongUrl.c_str(), ERROR_INSUFFICIENT_BUFFER, "host"},
    };
}

TEST(UrlParser, UnparseableUrlsGiveEmptyResultAndTheSplittersError) {
    for (const TFailureCase& c : FailureCases()) {
        SCOPED_TRACE(std::string(c.Url).substr(0, 60));
        TclUrlParser parser;
        ASSERT_EQ(parser.Parse("http://before/"), "http://before/");
        EXPECT_EQ(parser.Parse(c.Url), "");
        EXPECT_EQ(GetLastError(), c.Error);
        EXPECT_EQ(parser.AbsoluteUri(), "");
        EXPECT_EQ(parser.Host(), c.HostAfterwards);
        if (std::string(c.HostAfterwards).empty()) {
            EXPECT_EQ(parser.Port(), 0);
            EXPECT_EQ(parser.UrlType(), utUnknown);
            EXPECT_EQ(parser.Urlpath(), "");
            EXPECT_EQ(parser.Extra(), "");
        }
    }
}

TEST(UrlParser, LongestComponentsThatFitAreParsed) {
    TclUrlParser parser;
    EXPECT_EQ(parser.Parse("http://" + LongestHost + "/x"), "http://" + LongestHost + "/x");
    EXPECT_EQ(parser.Host(), LongestHost);

    const std::string user(127, 'u');
    const std::string password(127, 'w');
    EXPECT_FALSE(parser.Parse("http://" + user + ":" + password + "@h/x").empty());
    EXPECT_EQ(parser.UserName(), user);
    EXPECT_EQ(parser.Password(), password);

    // The longest rebuilt URL is 2054 characters.
    const std::string prefix = "http://h/";
    const std::string longest = prefix + std::string(2054 - prefix.size(), 'p');
    EXPECT_EQ(parser.Parse(longest), longest);
    EXPECT_EQ(parser.Parse(longest + "p"), "");
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(UrlParser, HandlerEditsReachTheRebuiltUrl) {
    TclUrlParser parser;
    parser.SetOnUrlParsing([](TclUrlParser*, URL_COMPONENTSA& components) {
        std::strcpy(components.lpszUserName, "john");
        components.dwUserNameLength = 4;
        std::strcpy(components.lpszPassword, "doe");
        components.dwPasswordLength = 3;
        components.nPort = 8080;
        components.nScheme = INTERNET_SCHEME_HTTPS;
    });
    EXPECT_EQ(parser.Parse("http://host/a"), "https://john:doe@host:8080/a");
    EXPECT_EQ(parser.UserName(), "john");
    EXPECT_EQ(parser.Password(), "doe");
    EXPECT_EQ(parser.Port(), 8080);
    // The scheme number changed only the rebuilt URL.
    EXPECT_EQ(parser.UrlType(), utHTTP);
}

TEST(UrlParser, HandlerSeesTheComponentsAndTheParser) {
    TclUrlParser parser;
    TclUrlParser* sender = nullptr;
    std::string seenHost;
    DWORD seenPathLength = 0;
    parser.SetOnUrlParsing([&](TclUrlParser* Sender, URL_COMPONENTSA& components) {
        sender = Sender;
        seenHost = components.lpszHostName;
        seenPathLength = components.dwUrlPathLength;
    });
    parser.Parse("example.com/abc");
    EXPECT_EQ(sender, &parser);
    EXPECT_EQ(seenHost, "example.com");
    EXPECT_EQ(seenPathLength, 4u);
}

TEST(UrlParser, HandlerWritingPastItsBufferFailsTheParse) {
    TclUrlParser parser;
    parser.SetOnUrlParsing([](TclUrlParser*, URL_COMPONENTSA& components) {
        std::memset(components.lpszHostName, 'h', 256);
        components.dwHostNameLength = 256;
    });
    EXPECT_EQ(parser.Parse("http://host/a"), "");
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(UrlParser, HandlerExceptionPassesOutAndLeavesFieldsReset) {
    TclUrlParser parser;
    ASSERT_EQ(parser.Parse("http://before:81/x?y"), "http://before:81/x?y");
    parser.SetOnUrlParsing(
        [](TclUrlParser*, URL_COMPONENTSA&) { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(parser.Parse("http://host/a"), std::runtime_error);
    EXPECT_EQ(parser.AbsoluteUri(), "http://before:81/x?y");
    EXPECT_EQ(parser.Host(), "");
    EXPECT_EQ(parser.Port(), 0);
    EXPECT_EQ(parser.UrlType(), utUnknown);
    EXPECT_EQ(parser.Extra(), "");
}

TEST(UrlParser, AssignCopiesTheFieldsButNotTheHandler) {
    TclUrlParser source;
    int calls = 0;
    source.SetOnUrlParsing([&](TclUrlParser*, URL_COMPONENTSA&) { ++calls; });
    source.Parse("ftp://u:p@host:2121/dir/f.bin?x");
    TclUrlParser copy;
    copy.Assign(source);
    EXPECT_EQ(copy.AbsoluteUri(), source.AbsoluteUri());
    EXPECT_EQ(copy.Host(), "host");
    EXPECT_EQ(copy.UserName(), "u");
    EXPECT_EQ(copy.Password(), "p");
    EXPECT_EQ(copy.Urlpath(), "/dir/f.bin");
    EXPECT_EQ(copy.Extra(), "?x");
    EXPECT_EQ(copy.Port(), 2121);
    EXPECT_EQ(copy.UrlType(), utFTP);
    EXPECT_FALSE(copy.OnUrlParsing());
    copy.Parse("http://other/");
    EXPECT_EQ(calls, 1);
}

TEST(UrlParser, ParsingAgainForgetsTheEarlierUrl) {
    TclUrlParser parser;
    parser.Parse("ftp://u:p@host:2121/dir/f.bin?x");
    parser.Parse("http://other/");
    EXPECT_EQ(parser.UserName(), "");
    EXPECT_EQ(parser.Password(), "");
    EXPECT_EQ(parser.Extra(), "");
    EXPECT_EQ(parser.Port(), 80);
    EXPECT_EQ(parser.UrlType(), utHTTP);
}

TEST(UrlParser, NewParserIsEmpty) {
    TclUrlCorrector parser;
    EXPECT_EQ(parser.AbsoluteUri(), "");
    EXPECT_EQ(parser.Host(), "");
    EXPECT_EQ(parser.Port(), 0);
    EXPECT_EQ(parser.UrlType(), utUnknown);
    EXPECT_EQ(parser.AbsolutePath(), "/");
}

TEST(NormalizeUrl, TrimsControlCharactersAndEncodesOnlySpaces) {
    EXPECT_EQ(NormalizeUrl("\t\r\n  http://h/a b%20c?d e\x01 \n"), "http://h/a%20b%20c?d%20e");
    EXPECT_EQ(NormalizeUrl("http://h/\xC3\xA9t\xC3\xA9"), "http://h/\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(NormalizeUrl(" \t "), "");
}

TEST(UrlCorrector, LocalFileFromUrl) {
    struct TCase {
        const char* Url;
        const char* Folder;
        const char* Expected;
    };
    const TCase cases[] = {
        {"http://host/dir/setup.exe", "/tmp", "/tmp/setup.exe"},
        {"http://host/dir/setup.exe", "/tmp/", "/tmp/setup.exe"},
        {"http://host/dir/setup.exe", "", "setup.exe"},
        {"http://host/dir/setup.exe?name=other.exe#x", "/tmp", "/tmp/setup.exe"},
        {"http://host/dir/", "/tmp", "/tmp/"},
        {"http://host", "/tmp", "/tmp/"},
        {"host/my file.bin", "/tmp", "/tmp/my file.bin"},
        {"http://host:bad/x", "/tmp", "/tmp"},
        {"", "/tmp", "/tmp"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        TclUrlCorrector corrector;
        EXPECT_EQ(corrector.GetLocalFileByURL(c.Url, c.Folder), c.Expected);
    }
}

TEST(UrlCorrector, UrlFromLocalFile) {
    TclUrlCorrector corrector;
    EXPECT_EQ(corrector.GetURLByLocalFile("http://host/dir/setup.exe?x=1", "/tmp/other.bin"),
              "http://host/dir/other.bin?x=1");
    EXPECT_EQ(corrector.Urlpath(), "/dir/other.bin");
    EXPECT_EQ(corrector.GetURLByLocalFile("http://host/setup.exe", "plain.bin"),
              "http://host/plain.bin");
    EXPECT_EQ(corrector.GetURLByLocalFile("http://host/dir/setup.exe", "/tmp/my file.bin"),
              "http://host/dir/my%20file.bin");
    // The mapping is undone after the call: a plain parse keeps the URL's own path.
    EXPECT_EQ(corrector.Parse("http://host/dir/setup.exe"), "http://host/dir/setup.exe");
}

TEST(UrlCorrector, NewPathThatDoesNotFitFailsInsteadOfBeingCut) {
    TclUrlCorrector corrector;
    const std::string longName(2100, 'n');
    EXPECT_EQ(corrector.GetURLByLocalFile("http://host/dir/setup.exe", "/tmp/" + longName), "");
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A file name that would be read back as the query is refused rather than misplaced.
    EXPECT_EQ(corrector.GetURLByLocalFile("http://host/dir/setup.exe", "/tmp/a?b"), "");
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL);
}

TEST(UrlCorrector, FlagIsClearedWhenTheHandlerRaises) {
    TclUrlCorrector corrector;
    bool raise = true;
    corrector.SetOnUrlParsing([&](TclUrlParser*, URL_COMPONENTSA&) {
        if (raise) {
            throw std::runtime_error("handler failed");
        }
    });
    EXPECT_THROW(corrector.GetURLByLocalFile("http://host/dir/setup.exe", "/tmp/other.bin"),
                 std::runtime_error);
    raise = false;
    EXPECT_EQ(corrector.Parse("http://host/dir/setup.exe"), "http://host/dir/setup.exe");
}

// The splitter and builder themselves: what the client library promises its callers.

struct TComponents {
    INTERNET_SCHEME Scheme;
    std::string SchemeText, Host, UserName, Password, UrlPath, Extra;
    INTERNET_PORT Port;
};

bool operator==(const TComponents& a, const TComponents& b) {
    return a.Scheme == b.Scheme && a.Host == b.Host && a.UserName == b.UserName &&
           a.Password == b.Password && a.UrlPath == b.UrlPath && a.Extra == b.Extra &&
           a.Port == b.Port;
}

std::ostream& operator<<(std::ostream& out, const TComponents& c) {
    return out << "{" << c.Scheme << " '" << c.SchemeText << "' host '" << c.Host << "' user '"
               << c.UserName << "' password '" << c.Password << "' port " << c.Port << " path '"
               << c.UrlPath << "' extra '" << c.Extra << "'}";
}

bool Crack(const std::string& url, TComponents& result) {
    std::array<char, 64> scheme{};
    std::array<char, 512> host{}, userName{}, password{}, path{}, extra{};
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof(c);
    c.lpszScheme = scheme.data();
    c.dwSchemeLength = scheme.size();
    c.lpszHostName = host.data();
    c.dwHostNameLength = host.size();
    c.lpszUserName = userName.data();
    c.dwUserNameLength = userName.size();
    c.lpszPassword = password.data();
    c.dwPasswordLength = password.size();
    c.lpszUrlPath = path.data();
    c.dwUrlPathLength = path.size();
    c.lpszExtraInfo = extra.data();
    c.dwExtraInfoLength = extra.size();
    if (!clWinInet::InternetCrackUrlA(url.c_str(), url.size(), 0, &c)) {
        return false;
    }
    result = {c.nScheme,       scheme.data(), host.data(),  userName.data(),
              password.data(), path.data(),   extra.data(), c.nPort};
    return true;
}

bool Create(TComponents& components, std::string& url) {
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof(c);
    c.nScheme = components.Scheme;
    c.lpszScheme = components.SchemeText.data();
    c.lpszHostName = components.Host.data();
    c.lpszUserName = components.UserName.empty() ? nullptr : components.UserName.data();
    c.lpszPassword = components.Password.empty() ? nullptr : components.Password.data();
    c.lpszUrlPath = components.UrlPath.data();
    c.lpszExtraInfo = components.Extra.data();
    c.nPort = components.Port;
    std::array<char, 4096> buffer{};
    DWORD length = buffer.size();
    if (!clWinInet::InternetCreateUrlA(&c, 0, buffer.data(), &length)) {
        return false;
    }
    url.assign(buffer.data(), length);
    return true;
}

TEST(UrlSplitter, BuiltUrlParsesBackToTheSameComponents) {
    const TComponents table[] = {
        {INTERNET_SCHEME_HTTP, "http", "host", "", "", "/dir/setup.exe", "", 80},
        {INTERNET_SCHEME_HTTP, "http", "host", "", "", "/dir/setup.exe", "?x=1", 8080},
        {INTERNET_SCHEME_HTTPS, "https", "secure.example.com", "", "", "", "", 443},
        {INTERNET_SCHEME_HTTPS, "https", "h", "", "", "/", "#frag", 1},
        {INTERNET_SCHEME_HTTP, "http", "h", "", "", "/a", "?q=1#f", 80},
        {INTERNET_SCHEME_HTTP, "http", "h", "", "", "", "?only", 80},
        {INTERNET_SCHEME_FTP, "ftp", "ftp.example.com", "user", "secret", "/pub/f.zip", "", 21},
        {INTERNET_SCHEME_FTP, "ftp", "h", "us@er", "p@ss:word", "/f", "", 2121},
        {INTERNET_SCHEME_FTP, "ftp", "h", "", "onlypassword", "/f", "", 21},
        {INTERNET_SCHEME_HTTP, "http", "::1", "", "", "/x", "", 8080},
        {INTERNET_SCHEME_HTTP, "http", "fe80::1%25eth0", "u", "", "/x", "", 80},
        {INTERNET_SCHEME_HTTP, "http", "2001:db8::ffff:192.0.2.1", "", "", "/", "", 81},
        {INTERNET_SCHEME_HTTP, "http", "h", "", "", "/dir with/spaces in.exe", "?a b", 80},
        {INTERNET_SCHEME_HTTP, "http", "h", "", "", "/%41%20/\xC3\xA9", "?%3F", 80},
        {INTERNET_SCHEME_HTTP, "http", "*", "", "", "/", "", 80},
        {INTERNET_SCHEME_GOPHER, "gopher", "g.example.com", "", "", "/1", "", 70},
        {INTERNET_SCHEME_FILE, "file", "", "", "", "/tmp/setup.exe", "", 0},
        {INTERNET_SCHEME_FILE, "file", "server", "", "", "/share/f", "", 0},
        {INTERNET_SCHEME_NEWS, "news", "", "", "", "comp.lang.misc", "", 0},
        {INTERNET_SCHEME_NEWS, "news", "news.example.com", "", "", "/comp.lang", "", 119},
        {INTERNET_SCHEME_MAILTO, "mailto", "", "", "", "someone@example.com", "?subject=x", 0},
    };
    for (TComponents components : table) {
        SCOPED_TRACE(testing::PrintToString(components));
        std::string url;
        ASSERT_TRUE(Create(components, url)) << GetLastError();
        TComponents back{};
        ASSERT_TRUE(Crack(url, back)) << url << ": " << GetLastError();
        EXPECT_EQ(back, components) << url;
        // And the URL itself is stable: building from what was split gives the same text.
        std::string again;
        ASSERT_TRUE(Create(back, again));
        EXPECT_EQ(again, url);
    }
}

TEST(UrlSplitter, BuilderRefusesComponentsThatWouldReadBackDifferently) {
    const TComponents table[] = {
        {INTERNET_SCHEME_HTTP, "http", "", "", "", "/x", "", 80},
        {INTERNET_SCHEME_HTTP, "http", "a host", "", "", "/x", "", 80},
        {INTERNET_SCHEME_HTTP, "http", "h/x", "", "", "/x", "", 80},
        {INTERNET_SCHEME_HTTP, "http", "::zz", "", "", "/x", "", 80},
        {INTERNET_SCHEME_HTTP, "http", "h", "us:er", "", "/x", "", 80},
        {INTERNET_SCHEME_HTTP, "http", "h", "u", "p/w", "/x", "", 80},
        {INTERNET_SCHEME_HTTP, "http", "h", "", "", "/a?b", "", 80},
        {INTERNET_SCHEME_HTTP, "http", "h", "", "", "/a#b", "", 80},
        {INTERNET_SCHEME_NEWS, "news", "", "", "", "//looks.like.a.host/x", "", 0},
    };
    for (TComponents components : table) {
        SCOPED_TRACE(testing::PrintToString(components));
        std::string url;
        EXPECT_FALSE(Create(components, url)) << url;
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL);
    }
}

TEST(UrlSplitter, BuilderTakesTheSchemeNumberOverTheText) {
    TComponents components{INTERNET_SCHEME_FTP, "http", "h", "", "", "/x", "", 0};
    std::string url;
    ASSERT_TRUE(Create(components, url));
    EXPECT_EQ(url, "ftp://h/x");
    components = {INTERNET_SCHEME_UNKNOWN, "HTTPS", "h", "", "", "/x", "", 0};
    ASSERT_TRUE(Create(components, url));
    EXPECT_EQ(url, "https://h/x");
    components = {INTERNET_SCHEME_UNKNOWN, "sftp", "h", "", "", "/x", "", 0};
    EXPECT_FALSE(Create(components, url));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    // A bare IPv6 address gets its brackets; a path without its slash gets one.
    components = {INTERNET_SCHEME_HTTP, "", "::1", "", "", "x", "q", 81};
    ASSERT_TRUE(Create(components, url));
    EXPECT_EQ(url, "http://[::1]:81/x?q");
    components = {INTERNET_SCHEME_HTTP, "", "[::1]", "", "", "/x", "", 80};
    ASSERT_TRUE(Create(components, url));
    EXPECT_EQ(url, "http://[::1]/x");
}

TEST(UrlSplitter, BuilderReportsTheNeededLengthWhenTheBufferIsShort) {
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof(c);
    c.nScheme = INTERNET_SCHEME_HTTP;
    char host[] = "host";
    char path[] = "/file";
    c.lpszHostName = host;
    c.lpszUrlPath = path;
    std::array<char, 32> buffer;
    buffer.fill('#');
    DWORD length = 10;
    EXPECT_FALSE(clWinInet::InternetCreateUrlA(&c, 0, buffer.data(), &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, std::strlen("http://host/file") + 1);
    EXPECT_EQ(buffer[0], '#') << "nothing written into a short buffer";
    EXPECT_TRUE(clWinInet::InternetCreateUrlA(&c, 0, buffer.data(), &length));
    EXPECT_EQ(length, std::strlen("http://host/file"));
    EXPECT_STREQ(buffer.data(), "http://host/file");
}

TEST(UrlSplitter, SplitterReportsTheNeededSizeAndWritesNothingWhenABufferIsShort) {
    const std::string url = "https://example.com/dir/file?x";
    std::array<char, 8> host;
    host.fill('#');
    std::array<char, 64> path;
    path.fill('#');
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof(c);
    c.lpszHostName = host.data();
    c.dwHostNameLength = host.size();
    c.lpszUrlPath = path.data();
    c.dwUrlPathLength = path.size();
    EXPECT_FALSE(clWinInet::InternetCrackUrlA(url.c_str(), 0, 0, &c));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(c.dwHostNameLength, std::strlen("example.com") + 1);
    EXPECT_EQ(host[0], '#');
    EXPECT_EQ(path[0], '#');
}

TEST(UrlSplitter, SplitterPointsIntoTheTextWhenGivenLengthsWithoutBuffers) {
    const std::string url = "http://user@example.com:81/dir/file?x";
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof(c);
    c.dwHostNameLength = 1;
    c.dwUrlPathLength = 1;
    c.dwExtraInfoLength = 1;
    ASSERT_TRUE(clWinInet::InternetCrackUrlA(url.c_str(), url.size(), 0, &c));
    EXPECT_EQ(std::string(c.lpszHostName, c.dwHostNameLength), "example.com");
    EXPECT_EQ(std::string(c.lpszUrlPath, c.dwUrlPathLength), "/dir/file");
    EXPECT_EQ(std::string(c.lpszExtraInfo, c.dwExtraInfoLength), "?x");
    EXPECT_EQ(c.lpszUserName, nullptr) << "a component not asked for stays untouched";
    EXPECT_EQ(c.nPort, 81);
    EXPECT_EQ(c.nScheme, INTERNET_SCHEME_HTTP);
}

TEST(UrlSplitter, BadArgumentsAreRefused) {
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof(c) - 1;
    EXPECT_FALSE(clWinInet::InternetCrackUrlA("http://h/", 0, 0, &c));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    c.dwStructSize = sizeof(c);
    EXPECT_FALSE(clWinInet::InternetCrackUrlA(nullptr, 0, 0, &c));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(clWinInet::InternetCrackUrlA("http://h/", 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD length = 0;
    EXPECT_FALSE(clWinInet::InternetCreateUrlA(nullptr, 0, nullptr, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
