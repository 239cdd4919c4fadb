// The URL splitter and builder. Any text may be split or refused, but never read outside its
// bytes; a text that splits builds back into a URL that splits into the same components; and
// components that build give a URL that splits back into them (in the builder's normal form).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "inetclient/WinInet.h"
#include "platform/LastError.h"

namespace {

struct TComponents {
    INTERNET_SCHEME Scheme = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT Port = 0;
    std::string Host, UserName, Password, UrlPath, Extra;

    bool operator==(const TComponents&) const = default;
};

// Splits with buffers of the right size, as the engine does.
std::optional<TComponents> Crack(const char* Url, DWORD Length) {
    char Scheme[64], Host[4096], User[4096], Password[4096], Path[4096], Extra[4096];
    URL_COMPONENTSA C{};
    C.dwStructSize = sizeof(C);
    C.lpszScheme = Scheme;
    C.dwSchemeLength = sizeof(Scheme);
    C.lpszHostName = Host;
    C.dwHostNameLength = sizeof(Host);
    C.lpszUserName = User;
    C.dwUserNameLength = sizeof(User);
    C.lpszPassword = Password;
    C.dwPasswordLength = sizeof(Password);
    C.lpszUrlPath = Path;
    C.dwUrlPathLength = sizeof(Path);
    C.lpszExtraInfo = Extra;
    C.dwExtraInfoLength = sizeof(Extra);
    if (!InternetCrackUrlA(Url, Length, 0, &C)) return std::nullopt;
    // Each length is the text's length without its terminating zero.
    FUZZ_CHECK(std::strlen(Host) == C.dwHostNameLength);
    FUZZ_CHECK(std::strlen(Path) == C.dwUrlPathLength);
    return TComponents{C.nScheme, C.nPort, Host, User, Password, Path, Extra};
}

// Splits again with no buffers, only lengths: the components are then pointers into the text,
// and must be the same as the copies.
void CheckPointers(const std::string& Url, const TComponents& Expected) {
    URL_COMPONENTSA C{};
    C.dwStructSize = sizeof(C);
    C.dwSchemeLength = C.dwHostNameLength = C.dwUserNameLength = C.dwPasswordLength =
        C.dwUrlPathLength = C.dwExtraInfoLength = 1;
    FUZZ_CHECK(InternetCrackUrlA(Url.c_str(), 0, 0, &C));
    auto Within = [&](const char* P, DWORD N) {
        return P >= Url.data() && P + N <= Url.data() + Url.size();
    };
    FUZZ_CHECK(Within(C.lpszHostName, C.dwHostNameLength));
    FUZZ_CHECK(Within(C.lpszUrlPath, C.dwUrlPathLength));
    FUZZ_CHECK(Within(C.lpszExtraInfo, C.dwExtraInfoLength));
    FUZZ_CHECK(std::string(C.lpszHostName, C.dwHostNameLength) == Expected.Host);
    FUZZ_CHECK(std::string(C.lpszUrlPath, C.dwUrlPathLength) == Expected.UrlPath);
    FUZZ_CHECK(std::string(C.lpszExtraInfo, C.dwExtraInfoLength) == Expected.Extra);
}

// A buffer one byte too small for a component: refused, with the size it needs.
void CheckSmallBuffer(const std::string& Url, const TComponents& Expected) {
    if (Expected.UrlPath.empty()) return;
    std::vector<char> Path(Expected.UrlPath.size());
    URL_COMPONENTSA C{};
    C.dwStructSize = sizeof(C);
    C.lpszUrlPath = Path.data();
    C.dwUrlPathLength = static_cast<DWORD>(Path.size());
    FUZZ_CHECK(!InternetCrackUrlA(Url.c_str(), 0, 0, &C));
    FUZZ_CHECK(C.dwUrlPathLength == Expected.UrlPath.size() + 1);
}

struct TBuilt {
    bool Ok = false;
    std::string Url;
};

TBuilt Build(const TComponents& From) {
    URL_COMPONENTSA C{};
    C.dwStructSize = sizeof(C);
    C.nScheme = From.Scheme;
    C.nPort = From.Port;
    // Explicit lengths: the builder must stop at them.
    auto Set = [](const std::string& Text, char*& Pointer, DWORD& Length) {
        Pointer = const_cast<char*>(Text.data());
        Length = static_cast<DWORD>(Text.size());
    };
    Set(From.Host, C.lpszHostName, C.dwHostNameLength);
    Set(From.UserName, C.lpszUserName, C.dwUserNameLength);
    Set(From.Password, C.lpszPassword, C.dwPasswordLength);
    Set(From.UrlPath, C.lpszUrlPath, C.dwUrlPathLength);
    Set(From.Extra, C.lpszExtraInfo, C.dwExtraInfoLength);
    DWORD Needed = 0;
    if (InternetCreateUrlA(&C, 0, nullptr, &Needed)) return {};
    FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER ||
               GetLastError() == ERROR_INTERNET_INVALID_URL ||
               GetLastError() == ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    std::vector<char> Buffer(Needed);
    DWORD Length = Needed;
    FUZZ_CHECK(InternetCreateUrlA(&C, 0, Buffer.data(), &Length));
    FUZZ_CHECK(Length + 1 == Needed && Buffer[Length] == '\0');
    return {true, std::string(Buffer.data(), Length)};
}

INTERNET_PORT DefaultPort(INTERNET_SCHEME Scheme) {
    switch (Scheme) {
        case INTERNET_SCHEME_FTP:
            return INTERNET_DEFAULT_FTP_PORT;
        case INTERNET_SCHEME_GOPHER:
            return INTERNET_DEFAULT_GOPHER_PORT;
        case INTERNET_SCHEME_HTTP:
            return INTERNET_DEFAULT_HTTP_PORT;
        case INTERNET_SCHEME_HTTPS:
            return INTERNET_DEFAULT_HTTPS_PORT;
        default:
            return INTERNET_INVALID_PORT_NUMBER;
    }
}

bool IsBlank(char C) {
    return static_cast<unsigned char>(C) <= 32;
}

// Text to URL and back: a split text rebuilds into a URL that splits the same way.
void SplitFirst(const std::string& Text, bool ExactLength) {
    // Without a terminating zero when the length is given, so that a read past it is caught.
    std::vector<char> Bytes(Text.begin(), Text.end());
    if (!ExactLength || Bytes.empty()) Bytes.push_back('\0');
    std::optional<TComponents> First =
        Crack(Bytes.data(), ExactLength ? static_cast<DWORD>(Text.size()) : 0);
    if (!First) return;
    const std::string Url(Text.c_str());
    CheckPointers(Url, *First);
    CheckSmallBuffer(Url, *First);

    TBuilt Built = Build(*First);
    if (!Built.Ok) {
        // The one thing a split gives that the builder rightly refuses: a path without a host
        // that begins with "//", which would read back as a host.
        FUZZ_CHECK(First->Host.empty() && First->UrlPath.compare(0, 2, "//") == 0);
        return;
    }
    std::optional<TComponents> Second = Crack(Built.Url.c_str(), 0);
    FUZZ_CHECK(Second.has_value());
    FUZZ_CHECK(*Second == *First);
}

// Components to URL and back, with the builder's normal form as the expectation.
void BuildFirst(TFuzzInput& Input) {
    static constexpr INTERNET_SCHEME Schemes[] = {INTERNET_SCHEME_FTP,    INTERNET_SCHEME_GOPHER,
                                                  INTERNET_SCHEME_HTTP,   INTERNET_SCHEME_HTTPS,
                                                  INTERNET_SCHEME_FILE,   INTERNET_SCHEME_NEWS,
                                                  INTERNET_SCHEME_MAILTO, INTERNET_SCHEME_UNKNOWN};
    TComponents From;
    From.Scheme = Schemes[Input.Byte() % std::size(Schemes)];
    From.Port = static_cast<INTERNET_PORT>(Input.Byte() % 4 == 0 ? 0 : Input.Byte() * 257);
    From.Host = Input.Piece('\x01');
    From.UserName = Input.Piece('\x01');
    From.Password = Input.Piece('\x01');
    From.UrlPath = Input.Piece('\x01');
    From.Extra = Input.Rest();
    TBuilt Built = Build(From);
    if (!Built.Ok) return;
    FUZZ_CHECK(From.Scheme != INTERNET_SCHEME_UNKNOWN);
    // A blank at either end is not part of a URL.
    if (IsBlank(Built.Url.back())) return;
    std::optional<TComponents> Back = Crack(Built.Url.c_str(), 0);
    FUZZ_CHECK(Back.has_value());

    // A component ends at its first zero byte.
    for (std::string* Part :
         {&From.Host, &From.UserName, &From.Password, &From.UrlPath, &From.Extra}) {
        Part->resize(std::strlen(Part->c_str()));
    }
    TComponents Expected = From;
    const bool WithAuthority =
        From.Scheme != INTERNET_SCHEME_NEWS && From.Scheme != INTERNET_SCHEME_MAILTO;
    const bool NewsWithAuthority =
        From.Scheme == INTERNET_SCHEME_NEWS &&
        (!From.Host.empty() || !From.UserName.empty() || !From.Password.empty() || From.Port != 0);
    if (WithAuthority || NewsWithAuthority) {
        if (Expected.Port == 0) Expected.Port = DefaultPort(From.Scheme);
        if (Expected.Host.size() >= 2 && Expected.Host.front() == '[')
            Expected.Host = Expected.Host.substr(1, Expected.Host.size() - 2);
        if (!Expected.UrlPath.empty() && Expected.UrlPath.front() != '/')
            Expected.UrlPath.insert(0, "/");
    } else {
        // Without "//" there is nowhere to write a host, a port or user information.
        Expected.Port = INTERNET_INVALID_PORT_NUMBER;
        Expected.Host.clear();
        Expected.UserName.clear();
        Expected.Password.clear();
    }
    if (!Expected.Extra.empty() && Expected.Extra.front() != '?' && Expected.Extra.front() != '#')
        Expected.Extra.insert(0, "?");
    FUZZ_CHECK(*Back == Expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    const uint8_t Mode = Input.Byte();
    if (Mode & 0x80) {
        BuildFirst(Input);
    } else {
        SplitFirst(Input.Rest(), (Mode & 1) != 0);
    }
    return 0;
}
