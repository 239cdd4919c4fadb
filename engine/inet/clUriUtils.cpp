#include "engine/inet/clUriUtils.h"

#include <array>
#include <cctype>
#include <cstring>

#include "engine/inet/clWinInet.h"
#include "platform/AnsiText.h"
#include "platform/FileUtils.h"
#include "platform/LastError.h"

namespace {

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

// Whether the text starts with a scheme written out ("name://"), known or not.
bool HasSchemePrefix(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos])) {
        ++pos;
    }
    size_t start = pos;
    while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) ||
                                 text[pos] == '+' || text[pos] == '-' || text[pos] == '.')) {
        ++pos;
    }
    return pos > start && std::isalpha(static_cast<unsigned char>(text[start])) &&
           text.compare(pos, 3, "://") == 0;
}

std::string TrimLeft(const std::string& text) {
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) {
        ++first;
    }
    return text.substr(first);
}

// The part after the last delimiter, or all of the text when it has none.
std::string AfterLast(const std::string& text, char delimiter) {
    size_t pos = text.rfind(delimiter);
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

// A component as the record now names it. The parser's own buffers are read up to their first
// zero byte within their capacity; a buffer a handler put in their place, as the splitter would
// read it.
std::string ReadComponent(const char* text, DWORD length, const char* ownBuffer, DWORD capacity) {
    if (text == nullptr) {
        return {};
    }
    size_t size = text == ownBuffer ? strnlen(text, capacity)
                  : length != 0     ? strnlen(text, length)
                                    : std::strlen(text);
    return AnsiToString(std::string_view(text, size));
}

// An empty user name or password is left out of the record, so the rebuilt URL gets no
// user-information part from it.
void DropIfEmpty(char*& text, DWORD& length) {
    if (text == nullptr || text[0] == '\0') {
        text = nullptr;
        length = 0;
    }
}

}  // namespace

std::string NormalizeUrl(const std::string& AUrl) {
    size_t first = 0;
    size_t last = AUrl.size();
    while (first < last && IsBlank(AUrl[first])) {
        ++first;
    }
    while (last > first && IsBlank(AUrl[last - 1])) {
        --last;
    }
    std::string result;
    result.reserve(last - first);
    for (size_t i = first; i < last; ++i) {
        if (AUrl[i] == ' ') {
            result += "%20";
        } else {
            result += AUrl[i];
        }
    }
    return result;
}

std::string TclUrlParser::Parse(const std::string& AFullUrl) {
    std::string result = ParseAttempt(AFullUrl);
    // A host and path without a scheme are taken as an http URL. A URL that names a scheme the
    // splitter does not know ("sftp://host/") is not: put behind "http://" it would turn into
    // an address of another server. Blanks in front are dropped before the retry: they are not
    // part of the URL, but behind "http://" they would be read as part of the host.
    if (result.empty() && !AFullUrl.empty() &&
        GetLastError() == ERROR_INTERNET_UNRECOGNIZED_SCHEME && !HasSchemePrefix(AFullUrl)) {
        result = ParseAttempt("http://" + TrimLeft(AFullUrl));
    }
    FAbsoluteUri = result;
    return result;
}

void TclUrlParser::ResetFields() {
    FUrlType = utUnknown;
    FHost.clear();
    FUserName.clear();
    FPassword.clear();
    FUrlpath.clear();
    FExtra.clear();
    FPort = 0;
}

std::string TclUrlParser::ParseAttempt(const std::string& AUrl) {
    ResetFields();

    std::array<char, SchemeBufferSize> scheme{};
    std::array<char, HostBufferSize> host{};
    std::array<char, UserNameBufferSize> userName{};
    std::array<char, PasswordBufferSize> password{};
    std::array<char, UrlPathBufferSize> urlPath{};
    std::array<char, ExtraBufferSize> extra{};
    URL_COMPONENTSA components{};
    components.dwStructSize = sizeof(components);
    components.lpszScheme = scheme.data();
    components.dwSchemeLength = scheme.size();
    components.lpszHostName = host.data();
    components.dwHostNameLength = host.size();
    components.lpszUserName = userName.data();
    components.dwUserNameLength = userName.size();
    components.lpszPassword = password.data();
    components.dwPasswordLength = password.size();
    components.lpszUrlPath = urlPath.data();
    components.dwUrlPathLength = urlPath.size();
    components.lpszExtraInfo = extra.data();
    components.dwExtraInfoLength = extra.size();

    std::string url = StringToAnsi(AUrl);
    if (!clWinInet::InternetCrackUrlA(url.c_str(), static_cast<DWORD>(url.size()), 0,
                                      &components)) {
        return {};
    }
    // Taken before the handler runs, which may change the scheme number for the rebuilt URL
    // only; stored after it, so that a handler that raises leaves every field reset.
    TclUrlType urlType = utUnknown;
    const int schemeNumber = static_cast<int>(components.nScheme);
    if (schemeNumber >= utUnknown && schemeNumber <= utMAILTO) {
        urlType = static_cast<TclUrlType>(schemeNumber);
    }

    DoUrlParsing(components);
    FUrlType = urlType;

    // A handler (or the corrector) may have written a component that does not fit its buffer;
    // such a URL cannot be rebuilt, just as the splitter could not have returned it.
    struct TOwnBuffer {
        const char* Text;
        DWORD Length;
        const char* Buffer;
        DWORD Capacity;
    };
    const std::array<TOwnBuffer, 6> buffers = {{
        {components.lpszScheme, components.dwSchemeLength, scheme.data(), SchemeBufferSize},
        {components.lpszHostName, components.dwHostNameLength, host.data(), HostBufferSize},
        {components.lpszUserName, components.dwUserNameLength, userName.data(), UserNameBufferSize},
        {components.lpszPassword, components.dwPasswordLength, password.data(), PasswordBufferSize},
        {components.lpszUrlPath, components.dwUrlPathLength, urlPath.data(), UrlPathBufferSize},
        {components.lpszExtraInfo, components.dwExtraInfoLength, extra.data(), ExtraBufferSize},
    }};
    for (const TOwnBuffer& own : buffers) {
        if (own.Text == own.Buffer &&
            (own.Length >= own.Capacity || strnlen(own.Text, own.Capacity) == own.Capacity)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return {};
        }
    }

    DropIfEmpty(components.lpszUserName, components.dwUserNameLength);
    DropIfEmpty(components.lpszPassword, components.dwPasswordLength);

    FHost = ReadComponent(components.lpszHostName, components.dwHostNameLength, host.data(),
                          HostBufferSize);
    FUserName = ReadComponent(components.lpszUserName, components.dwUserNameLength, userName.data(),
                              UserNameBufferSize);
    FPassword = ReadComponent(components.lpszPassword, components.dwPasswordLength, password.data(),
                              PasswordBufferSize);
    FUrlpath = ReadComponent(components.lpszUrlPath, components.dwUrlPathLength, urlPath.data(),
                             UrlPathBufferSize);
    FExtra = ReadComponent(components.lpszExtraInfo, components.dwExtraInfoLength, extra.data(),
                           ExtraBufferSize);
    FPort = components.nPort;

    std::array<char, UrlBufferSize> rebuilt{};
    DWORD length = rebuilt.size();
    if (!clWinInet::InternetCreateUrlA(&components, 0, rebuilt.data(), &length)) {
        return {};
    }
    return NormalizeUrl(
        AnsiToString(std::string_view(rebuilt.data(), strnlen(rebuilt.data(), length))));
}

void TclUrlParser::Assign(const TclUrlParser& Source) {
    if (&Source == this) {
        return;
    }
    FAbsoluteUri = Source.FAbsoluteUri;
    FHost = Source.FHost;
    FUserName = Source.FUserName;
    FPassword = Source.FPassword;
    FUrlpath = Source.FUrlpath;
    FExtra = Source.FExtra;
    FPort = Source.FPort;
    FUrlType = Source.FUrlType;
}

std::string TclUrlParser::AbsolutePath() const {
    if (FHost == "*") {
        return FHost;
    }
    std::string result = FUrlpath;
    if (!FExtra.empty()) {
        if (FExtra.front() != '?' && !result.empty() && result.back() != '?') {
            result += '?';
        }
        result += FExtra;
    }
    if (result.empty()) {
        result = "/";
    }
    return NormalizeUrl(result);
}

void TclUrlParser::DoUrlParsing(URL_COMPONENTSA& URLComponents) {
    if (FOnUrlParsing) {
        FOnUrlParsing(this, URLComponents);
    }
}

void TclUrlCorrector::DoUrlParsing(URL_COMPONENTSA& URLComponents) {
    if (FIsByLocalFile && URLComponents.lpszUrlPath != nullptr) {
        std::string path(URLComponents.lpszUrlPath,
                         strnlen(URLComponents.lpszUrlPath, UrlPathBufferSize));
        size_t slash = path.rfind('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        std::string newPath = StringToAnsi(path + AfterLast(FLocalFile, PathDelim));
        // A path too long for its buffer is not cut (that would name another resource): its
        // length alone is stored, which makes this parse fail.
        std::memset(URLComponents.lpszUrlPath, 0, UrlPathBufferSize);
        if (newPath.size() < UrlPathBufferSize) {
            std::memcpy(URLComponents.lpszUrlPath, newPath.data(), newPath.size());
        }
        URLComponents.dwUrlPathLength = static_cast<DWORD>(newPath.size());
    }
    TclUrlParser::DoUrlParsing(URLComponents);
}

std::string TclUrlCorrector::GetURLByLocalFile(const std::string& AFullUrl,
                                               const std::string& ALocalFile) {
    struct TResetFlag {
        bool& Flag;
        ~TResetFlag() { Flag = false; }
    } resetFlag{FIsByLocalFile};
    FIsByLocalFile = true;
    FLocalFile = ALocalFile;
    return Parse(AFullUrl);
}

std::string TclUrlCorrector::GetLocalFileByURL(const std::string& AFullUrl,
                                               const std::string& ALocalFolder) {
    if (Parse(AFullUrl).empty()) {
        return ALocalFolder;
    }
    return WithTrailingPathDelimiter(ALocalFolder) + AfterLast(FUrlpath, '/');
}
