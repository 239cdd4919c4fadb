// The client library's reading of a response head, line by line as the transfer hands the lines
// over, and of the HTTP dates in it; also the request header text a caller adds.
//
// Properties: the raw header block read again gives the same headers; Content-Length is either
// refused or agrees with every Content-Length header; a date that parses converts to seconds and
// back unchanged, with the right day of the week, and reads the same when written in the standard
// form; request headers never hold a line end.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "inetclient/HttpDate.h"
#include "inetclient/HttpHeaders.h"

using namespace inetclient;

namespace {

// The lines of a header block, as the transfer hands them over: split at line feeds, without
// the line end.
std::vector<std::string_view> Lines(std::string_view Text, std::string_view Separator) {
    std::vector<std::string_view> Result;
    size_t Start = 0;
    while (Start <= Text.size()) {
        size_t End = Text.find(Separator, Start);
        if (End == std::string_view::npos) End = Text.size();
        std::string_view Line = Text.substr(Start, End - Start);
        while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.remove_suffix(1);
        Result.push_back(Line);
        Start = End + Separator.size();
    }
    return Result;
}

// Reads a header block the way a request does; none when the status line is refused.
std::optional<ResponseHead> Read(std::string_view Text, std::string_view Separator) {
    std::vector<std::string_view> All = Lines(Text, Separator);
    ResponseHead Head;
    if (!Head.Begin(All.front())) return std::nullopt;
    for (size_t i = 1; i < All.size() && !All[i].empty(); ++i) Head.AddLine(All[i]);
    return Head;
}

void CheckDate(std::string_view Text) {
    SYSTEMTIME Time{};
    if (!ParseHttpDate(Text, Time)) return;
    FUZZ_CHECK(Time.wYear >= 1601 && Time.wYear <= 9999);
    FUZZ_CHECK(Time.wMonth >= 1 && Time.wMonth <= 12);
    FUZZ_CHECK(Time.wDay >= 1 && Time.wDay <= 31);
    FUZZ_CHECK(Time.wHour <= 23 && Time.wMinute <= 59 && Time.wSecond <= 59);
    const SYSTEMTIME Back = UnixToSystemTime(SystemTimeToUnix(Time));
    FUZZ_CHECK(Back.wYear == Time.wYear && Back.wMonth == Time.wMonth && Back.wDay == Time.wDay);
    FUZZ_CHECK(Back.wHour == Time.wHour && Back.wMinute == Time.wMinute &&
               Back.wSecond == Time.wSecond);
    FUZZ_CHECK(Back.wDayOfWeek == Time.wDayOfWeek);

    static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char Standard[64];
    std::snprintf(Standard, sizeof(Standard), "%s, %02u %s %04u %02u:%02u:%02u GMT",
                  Days[Time.wDayOfWeek % 7], Time.wDay, Months[Time.wMonth - 1], Time.wYear,
                  Time.wHour, Time.wMinute, Time.wSecond);
    SYSTEMTIME Again{};
    FUZZ_CHECK(ParseHttpDate(Standard, Again));
    FUZZ_CHECK(SystemTimeToUnix(Again) == SystemTimeToUnix(Time));
}

void CheckResponse(std::string_view Text) {
    std::optional<ResponseHead> Head = Read(Text, "\n");
    if (!Head) return;
    FUZZ_CHECK(Head->StatusCode() >= 0 && Head->StatusCode() <= 999);

    // The raw block read again holds the same status and headers.
    const std::string Raw = Head->RawCrlf();
    FUZZ_CHECK(Raw.size() >= 4 && Raw.compare(Raw.size() - 4, 4, "\r\n\r\n") == 0);
    std::optional<ResponseHead> Again = Read(Raw, "\r\n");
    FUZZ_CHECK(Again.has_value());
    FUZZ_CHECK(Again->StatusCode() == Head->StatusCode());
    FUZZ_CHECK(Again->StatusText() == Head->StatusText());
    FUZZ_CHECK(Again->Version() == Head->Version());
    FUZZ_CHECK(Again->Headers() == Head->Headers());
    std::optional<std::int64_t> Length;
    if (Head->ContentLength(Length) && Length) {
        FUZZ_CHECK(*Length >= 0);
        for (DWORD i = 0;
             const std::string* Value = FindHeader(Head->Headers(), "content-length", i); ++i) {
            FUZZ_CHECK(*Value == std::to_string(*Length) || Value->find_first_not_of('0') != 0);
        }
    }
    for (const auto& [Name, Value] : Head->Headers()) CheckDate(Value);

    // The zero-separated form holds the same lines (the transfer refuses a line with a zero
    // byte, which would make that form ambiguous).
    if (Text.find('\0') != std::string_view::npos) return;
    std::string Zero = Head->RawZero();
    for (char& C : Zero) C = C == '\0' ? '\n' : C;
    std::string Crlf = Raw;
    std::string Joined;
    for (std::string_view Line : Lines(Crlf, "\r\n")) Joined += std::string(Line) + '\n';
    Joined.pop_back();
    FUZZ_CHECK(Zero == Joined);
}

void CheckRequestHeaders(std::string_view Text, DWORD Modifiers) {
    HeaderList Headers = {{"Accept", "*/*"}, {"Range", "bytes=0-"}};
    ApplyRequestHeaders(Headers, Text, Modifiers);
    for (const auto& [Name, Value] : Headers) {
        FUZZ_CHECK(!Name.empty());
        FUZZ_CHECK(Name.find_first_of(std::string_view(":\r\n\0 ", 5)) == std::string::npos);
        FUZZ_CHECK(Value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    const uint8_t Mode = Input.Byte();
    const std::string Text = Input.Rest();
    switch (Mode % 4) {
        case 0:
        case 1:
            CheckResponse(Text);
            break;
        case 2:
            CheckDate(Text);
            break;
        default:
            CheckRequestHeaders(Text, static_cast<DWORD>(Mode) << 24);
            break;
    }
    return 0;
}
