// The C interface of libinetclient: the internet client entry points the engine calls, with the
// names, parameters, results, constants and error numbers of the Windows internet client API.
// The engine never links the library; it loads it at run time and resolves these names.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

#ifdef _WIN32
// On Windows the engine loads the system's own library; its declarations are the system's.
#include <wininet.h>
#else

extern "C" {

using HINTERNET = void*;
using INTERNET_PORT = WORD;
using INTERNET_SCHEME = int;

// The calendar record that a header date is written into when HttpQueryInfoA is asked with
// HTTP_QUERY_FLAG_SYSTEMTIME. Its eight WORD fields must keep this order and width, because the
// record crosses into a library that the engine only loads at run time.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    // The 64-bit count is split into two halves, worth dwHighDateTime shifted left 32 bits plus
    // dwLowDateTime, so high 1 and low 0 stand for 4294967296 intervals.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

constexpr int MAX_PATH = 260;

// FtpFindFirstFileW fills this entry for the first listed file and InternetFindNextFileW fills it
// for each later one. As with the other records here, the library and the engine must agree on
// every field's order and type.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // A file's size is split across these two fields as nFileSizeHigh * 2^32 + nFileSizeLow, so a
    // 5 GiB file (5368709120 bytes) reads as high 1 and low 1073741824.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    // A fixed array of MAX_PATH WCHARs, so changing MAX_PATH changes the record's size and its
    // layout across the library boundary.
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

// Bit masks tested against dwFileAttributes: (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 marks a
// directory entry, and an attribute word of 0x90 has both bits set.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// The split form of a URL, filled from one string by InternetCrackUrlA and joined back into one by
// InternetCreateUrlA. Each string pointer is followed by its length field, and nScheme and nPort
// carry the scheme number and the port.
struct URL_COMPONENTSA {
    DWORD dwStructSize;
    char* lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    char* lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    char* lpszUserName;
    DWORD dwUserNameLength;
    char* lpszPassword;
    DWORD dwPasswordLength;
    char* lpszUrlPath;
    DWORD dwUrlPathLength;
    char* lpszExtraInfo;
    DWORD dwExtraInfoLength;
};

using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET hInternet, DWORD_PTR dwContext,
                                          DWORD dwInternetStatus, void* lpvStatusInformation,
                                          DWORD dwStatusInformationLength);
// This is a macro rather than a constexpr because a reinterpret_cast is not allowed in a constant
// expression. The all-ones pointer differs from null and from any real function, so it can be told
// apart from a callback that was merely never set.
#define INTERNET_INVALID_STATUS_CALLBACK (reinterpret_cast<INTERNET_STATUS_CALLBACK>(-1L))

// Schemes (URL_COMPONENTSA.nScheme).
constexpr INTERNET_SCHEME INTERNET_SCHEME_PARTIAL = -2;
// Scheme numbers are plain ints, so UNKNOWN and PARTIAL are negative and sort below every named
// scheme; a test nScheme >= INTERNET_SCHEME_FTP excludes them and DEFAULT (0).
constexpr INTERNET_SCHEME INTERNET_SCHEME_UNKNOWN = -1;
constexpr INTERNET_SCHEME INTERNET_SCHEME_DEFAULT = 0;
constexpr INTERNET_SCHEME INTERNET_SCHEME_FTP = 1;
constexpr INTERNET_SCHEME INTERNET_SCHEME_GOPHER = 2;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTP = 3;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTPS = 4;
constexpr INTERNET_SCHEME INTERNET_SCHEME_FILE = 5;
constexpr INTERNET_SCHEME INTERNET_SCHEME_NEWS = 6;
constexpr INTERNET_SCHEME INTERNET_SCHEME_MAILTO = 7;

// Port 0 is the named invalid port; the others are the standard well-known ports of their
// protocols.
constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;
constexpr INTERNET_PORT INTERNET_DEFAULT_FTP_PORT = 21;
constexpr INTERNET_PORT INTERNET_DEFAULT_GOPHER_PORT = 70;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// InternetOpenA access types.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
// Access types are one-of values, not bits, so exactly one is passed and they are never OR-ed
// together.
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY = 4;

// InternetConnectA services.
constexpr DWORD INTERNET_SERVICE_FTP = 1;
// Like the access types, these service numbers are one-of values for InternetConnectA's dwService,
// not bits.
constexpr DWORD INTERNET_SERVICE_GOPHER = 2;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;

// Request and connection flags.
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
// Each request flag is a single bit, so flags combine with |: INTERNET_FLAG_RELOAD |
// INTERNET_FLAG_NO_CACHE_WRITE gives 0x84000000.
constexpr DWORD INTERNET_FLAG_RAW_DATA = 0x40000000;
constexpr DWORD INTERNET_FLAG_EXISTING_CONNECT = 0x20000000;
constexpr DWORD INTERNET_FLAG_ASYNC = 0x10000000;
constexpr DWORD INTERNET_FLAG_PASSIVE = 0x08000000;
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
// This alias is the same bit as NO_CACHE_WRITE, so setting either sets both, and a test for one
// also matches the other.
constexpr DWORD INTERNET_FLAG_DONT_CACHE = INTERNET_FLAG_NO_CACHE_WRITE;
constexpr DWORD INTERNET_FLAG_MAKE_PERSISTENT = 0x02000000;
constexpr DWORD INTERNET_FLAG_FROM_CACHE = 0x01000000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
constexpr DWORD INTERNET_FLAG_READ_PREFETCH = 0x00100000;
constexpr DWORD INTERNET_FLAG_NO_COOKIES = 0x00080000;
constexpr DWORD INTERNET_FLAG_NO_AUTH = 0x00040000;
constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP = 0x00008000;
constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS = 0x00004000;
constexpr DWORD INTERNET_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;
constexpr DWORD INTERNET_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
constexpr DWORD INTERNET_FLAG_RESYNCHRONIZE = 0x00000800;
constexpr DWORD INTERNET_FLAG_HYPERLINK = 0x00000400;
constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200;
constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;
constexpr DWORD INTERNET_FLAG_CACHE_ASYNC = 0x00000080;
constexpr DWORD INTERNET_FLAG_FORMS_SUBMIT = 0x00000040;
constexpr DWORD INTERNET_FLAG_NEED_FILE = 0x00000010;
// The two transfer types use the low two bits. The FTP_TRANSFER_TYPE_* names below are the same
// bits under FTP names, for FtpOpenFileA's dwFlags.
constexpr DWORD INTERNET_FLAG_TRANSFER_ASCII = 0x00000001;
constexpr DWORD INTERNET_FLAG_TRANSFER_BINARY = 0x00000002;
constexpr DWORD FTP_TRANSFER_TYPE_ASCII = INTERNET_FLAG_TRANSFER_ASCII;
constexpr DWORD FTP_TRANSFER_TYPE_BINARY = INTERNET_FLAG_TRANSFER_BINARY;

// These are FtpOpenFileA's dwAccess values. They reuse the bits of INTERNET_FLAG_RELOAD and
// INTERNET_FLAG_RAW_DATA, which can only be kept apart because dwAccess and dwFlags are separate
// parameters.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;

// Options (InternetQueryOptionA / InternetSetOptionA).
constexpr DWORD INTERNET_OPTION_USERNAME = 28;
constexpr DWORD INTERNET_OPTION_PASSWORD = 29;
// Option numbers are one-of values naming a single option per query or set; this one carries the
// SECURITY_FLAG_* bits below.
constexpr DWORD INTERNET_OPTION_SECURITY_FLAGS = 31;
constexpr DWORD INTERNET_OPTION_URL = 34;
constexpr DWORD INTERNET_OPTION_PROXY_USERNAME = 43;
constexpr DWORD INTERNET_OPTION_PROXY_PASSWORD = 44;
constexpr DWORD INTERNET_OPTION_MAX_CONNS_PER_SERVER = 73;
constexpr DWORD INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER = 74;
constexpr DWORD INTERNET_OPTION_CLIENT_CERT_CONTEXT = 84;
// This library's own option, query only, with a null handle: the bytes received from servers
// by this process so far (every header and body byte handed over by the network, also those
// thrown away later because a request was closed early), as an unsigned 64-bit number.
constexpr DWORD INETCLIENT_OPTION_RECEIVED_BYTES = 0x7F000001;

// Security flags (option 31).
constexpr DWORD SECURITY_FLAG_SECURE = 0x00000001;
constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080;
constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
constexpr DWORD SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x00000200;
// These two reuse the request-flag bits of the same meaning (0x1000 and 0x2000), so one mask
// serves both in a request's dwFlags and in the security-flags option.
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = INTERNET_FLAG_IGNORE_CERT_CN_INVALID;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = INTERNET_FLAG_IGNORE_CERT_DATE_INVALID;

// A client certificate given through option 84 on this platform: PEM files of the certificate
// and of its private key (InternetSetOptionA with a pointer to this record and its size; a null
// pointer or a length of 0 removes the certificate).
struct INETCLIENT_CLIENT_CERT {
    const char* certificateFile;
    const char* privateKeyFile;
};

// HttpAddRequestHeadersA modifiers.
constexpr DWORD HTTP_ADDREQ_INDEX_MASK = 0x0000FFFF;
// dwModifiers splits into two parts: the low 16 bits are an index and the high 16 bits hold the
// flags. HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE = 0xA0000000 lies wholly in the flag
// half.
constexpr DWORD HTTP_ADDREQ_FLAGS_MASK = 0xFFFF0000;
constexpr DWORD HTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
constexpr DWORD HTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA = 0x40000000;
// This bit is out of sequence with its neighbours yet still inside HTTP_ADDREQ_FLAGS_MASK.
// COALESCE below is an alias of the comma variant, not of this one.
constexpr DWORD HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON = 0x01000000;
constexpr DWORD HTTP_ADDREQ_FLAG_COALESCE = HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA;
constexpr DWORD HTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// HttpQueryInfoA levels and modifiers.
constexpr DWORD HTTP_QUERY_CONTENT_TYPE = 1;
constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_DATE = 9;
constexpr DWORD HTTP_QUERY_LAST_MODIFIED = 11;
constexpr DWORD HTTP_QUERY_VERSION = 18;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20;
constexpr DWORD HTTP_QUERY_RAW_HEADERS = 21;
constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD HTTP_QUERY_CONTENT_ENCODING = 29;
constexpr DWORD HTTP_QUERY_LOCATION = 33;
constexpr DWORD HTTP_QUERY_WWW_AUTHENTICATE = 40;
constexpr DWORD HTTP_QUERY_PROXY_AUTHENTICATE = 41;
constexpr DWORD HTTP_QUERY_ACCEPT_RANGES = 42;
constexpr DWORD HTTP_QUERY_SET_COOKIE = 43;
constexpr DWORD HTTP_QUERY_REQUEST_METHOD = 45;
constexpr DWORD HTTP_QUERY_CONTENT_DISPOSITION = 47;
constexpr DWORD HTTP_QUERY_CONTENT_RANGE = 53;
constexpr DWORD HTTP_QUERY_ETAG = 54;
// This is the highest level number, and it still fits under HTTP_QUERY_HEADER_MASK, so a level
// never overlaps the modifier bits.
constexpr DWORD HTTP_QUERY_CUSTOM = 65535;
constexpr DWORD HTTP_QUERY_FLAG_REQUEST_HEADERS = 0x80000000;
// Asks for the header as a SYSTEMTIME record in lpBuffer instead of text, as for HTTP_QUERY_DATE
// or HTTP_QUERY_LAST_MODIFIED.
constexpr DWORD HTTP_QUERY_FLAG_SYSTEMTIME = 0x40000000;
// Asks for a DWORD number instead of text: HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER =
// 0x20000013, and a 404 reply then leaves 404 in the buffer. NUMBER64 below does the same with a
// 64-bit number.
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER64 = 0x08000000;
constexpr DWORD HTTP_QUERY_MODIFIER_FLAGS_MASK = 0xF8000000;
// Strips the modifiers to leave the level: 0x20000013 & 0x07FFFFFF = 19, which is
// HTTP_QUERY_STATUS_CODE. The modifier mask 0xF8000000 also covers 0x10000000, a bit that no flag
// here uses.
constexpr DWORD HTTP_QUERY_HEADER_MASK = ~HTTP_QUERY_MODIFIER_FLAGS_MASK;

// InternetSetFilePointer move methods and its failure value.
constexpr DWORD FILE_BEGIN = 0;
// dwMoveMethod values that say where InternetSetFilePointer measures lDistanceToMove from.
// FILE_CURRENT with -100 moves back 100 bytes.
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
// FtpGetFileSize's failure value.
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// InternetErrorDlg flags.
constexpr DWORD FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01;
// Each dialog flag is a single bit from 0x01 to 0x10, OR-ed together into InternetErrorDlg's
// dwFlags.
constexpr DWORD FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_NO_UI = 0x08;
constexpr DWORD FLAGS_ERROR_UI_SERIALIZE_DIALOGS = 0x10;

// Status callback codes.
constexpr DWORD INTERNET_STATUS_RESOLVING_NAME = 10;
// Status codes come in before and after pairs for each phase, such as 10 RESOLVING_NAME then 11
// NAME_RESOLVED, and 20 then 21 for connecting.
constexpr DWORD INTERNET_STATUS_NAME_RESOLVED = 11;
constexpr DWORD INTERNET_STATUS_CONNECTING_TO_SERVER = 20;
constexpr DWORD INTERNET_STATUS_CONNECTED_TO_SERVER = 21;
constexpr DWORD INTERNET_STATUS_SENDING_REQUEST = 30;
constexpr DWORD INTERNET_STATUS_REQUEST_SENT = 31;
constexpr DWORD INTERNET_STATUS_RECEIVING_RESPONSE = 40;
constexpr DWORD INTERNET_STATUS_RESPONSE_RECEIVED = 41;
constexpr DWORD INTERNET_STATUS_CTL_RESPONSE_RECEIVED = 42;
constexpr DWORD INTERNET_STATUS_PREFETCH = 43;
constexpr DWORD INTERNET_STATUS_CLOSING_CONNECTION = 50;
constexpr DWORD INTERNET_STATUS_CONNECTION_CLOSED = 51;
constexpr DWORD INTERNET_STATUS_HANDLE_CREATED = 60;
constexpr DWORD INTERNET_STATUS_HANDLE_CLOSING = 70;
constexpr DWORD INTERNET_STATUS_REQUEST_COMPLETE = 100;
constexpr DWORD INTERNET_STATUS_REDIRECT = 110;

// Error numbers.
constexpr DWORD INTERNET_ERROR_BASE = 12000;
// Every number is INTERNET_ERROR_BASE plus an offset, such as ERROR_INTERNET_TIMEOUT = 12000 + 2.
// The list has gaps such as 12021 and 12024 to 12026 and is not strictly in order, so neither a
// range check nor a table indexed by offset fits it.
constexpr DWORD ERROR_INTERNET_OUT_OF_HANDLES = 12001;
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_EXTENDED_ERROR = 12003;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_PROTOCOL_NOT_FOUND = 12008;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
constexpr DWORD ERROR_INTERNET_OPTION_NOT_SETTABLE = 12011;
constexpr DWORD ERROR_INTERNET_SHUTDOWN = 12012;
constexpr DWORD ERROR_INTERNET_INCORRECT_USER_NAME = 12013;
constexpr DWORD ERROR_INTERNET_INCORRECT_PASSWORD = 12014;
constexpr DWORD ERROR_INTERNET_LOGIN_FAILURE = 12015;
constexpr DWORD ERROR_INTERNET_INVALID_OPERATION = 12016;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_NOT_PROXY_REQUEST = 12020;
constexpr DWORD ERROR_INTERNET_BAD_REGISTRY_PARAMETER = 12022;
constexpr DWORD ERROR_INTERNET_NO_DIRECT_ACCESS = 12023;
constexpr DWORD ERROR_INTERNET_INCORRECT_FORMAT = 12027;
constexpr DWORD ERROR_INTERNET_ITEM_NOT_FOUND = 12028;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_FORCE_RETRY = 12032;
constexpr DWORD ERROR_INTERNET_INVALID_PROXY_REQUEST = 12033;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR = 12039;
constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
constexpr DWORD ERROR_INTERNET_MIXED_SECURITY = 12041;
constexpr DWORD ERROR_INTERNET_CHG_POST_IS_NON_SECURE = 12042;
constexpr DWORD ERROR_INTERNET_POST_IS_NON_SECURE = 12043;
constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP = 12046;
constexpr DWORD ERROR_INTERNET_REDIRECT_SCHEME_CHANGE = 12048;
constexpr DWORD ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR = 12052;
constexpr DWORD ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REV_FAILED = 12057;
// Listed after 12057 though its number is lower; the order of this list carries no meaning.
constexpr DWORD ERROR_INTERNET_SEC_CERT_NO_REV = 12056;
constexpr DWORD ERROR_INTERNET_SEC_INVALID_CERT = 12169;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REVOKED = 12170;
// FTP errors sit at 12110 to 12112 and HTTP errors from 12150, but internet errors such as 12157
// and 12163 to 12165 fall among the HTTP ones. The name's prefix tells the group; the numeric
// range does not.
constexpr DWORD ERROR_FTP_TRANSFER_IN_PROGRESS = 12110;
constexpr DWORD ERROR_FTP_DROPPED = 12111;
constexpr DWORD ERROR_FTP_NO_PASSIVE_MODE = 12112;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_DOWNLEVEL_SERVER = 12151;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_HTTP_HEADER_ALREADY_EXISTS = 12155;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
constexpr DWORD ERROR_HTTP_NOT_REDIRECTED = 12160;
constexpr DWORD ERROR_HTTP_COOKIE_NEEDS_CONFIRMATION = 12161;
constexpr DWORD ERROR_HTTP_COOKIE_DECLINED = 12162;
constexpr DWORD ERROR_INTERNET_DISCONNECTED = 12163;
constexpr DWORD ERROR_INTERNET_SERVER_UNREACHABLE = 12164;
constexpr DWORD ERROR_INTERNET_PROXY_SERVER_UNREACHABLE = 12165;
constexpr DWORD ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION = 12168;
constexpr DWORD ERROR_INTERNET_DECODING_FAILED = 12175;

// HTTP status codes the engine tests.
constexpr DWORD HTTP_STATUS_OK = 200;
// These are compared with the number read through HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER.
// 401 and 407 are the server and proxy authentication replies, and 206 answers a range request.
constexpr DWORD HTTP_STATUS_PARTIAL_CONTENT = 206;
constexpr DWORD HTTP_STATUS_DENIED = 401;
constexpr DWORD HTTP_STATUS_PROXY_AUTH_REQ = 407;

// Default visibility exports each function even when the library is built with hidden visibility.
// Together with extern "C", which keeps the names unmangled, this lets the engine find each entry
// point by its plain name at run time.
#define INETCLIENT_API __attribute__((visibility("default")))

// The entry points, in the order in which the engine's binding resolves them.
INETCLIENT_API BOOL InternetCrackUrlA(const char* lpszUrl, DWORD dwUrlLength, DWORD dwFlags,
                                      URL_COMPONENTSA* lpUrlComponents);
// Joins the parts of a URL_COMPONENTSA into one string in lpszUrl; lpdwUrlLength carries the
// buffer size in and the URL length out.
INETCLIENT_API BOOL InternetCreateUrlA(URL_COMPONENTSA* lpUrlComponents, DWORD dwFlags,
                                       char* lpszUrl, DWORD* lpdwUrlLength);
INETCLIENT_API HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType,
                                       const char* lpszProxy, const char* lpszProxyBypass,
                                       DWORD dwFlags);
// Closes any handle returned by the calls here. Every kind shares the single void* type HINTERNET,
// so the compiler cannot catch a handle of the wrong kind.
INETCLIENT_API BOOL InternetCloseHandle(HINTERNET hInternet);
INETCLIENT_API HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName,
                                          INTERNET_PORT nServerPort, const char* lpszUserName,
                                          const char* lpszPassword, DWORD dwService, DWORD dwFlags,
                                          DWORD_PTR dwContext);
// Pairs with InternetQueryDataAvailable: a count above 0 from that call means a read of up to that
// many bytes will not wait.
INETCLIENT_API BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                                     DWORD* lpdwNumberOfBytesRead);
// For INETCLIENT_OPTION_RECEIVED_BYTES the call takes a null hInternet and a buffer that holds a
// uint64_t, with *lpdwBufferLength at least 8.
INETCLIENT_API BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer,
                                         DWORD* lpdwBufferLength);
INETCLIENT_API BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer,
                                       DWORD dwBufferLength);
INETCLIENT_API BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, char* lpszBuffer,
                                                 DWORD* lpdwBufferLength);
// Takes a wide search name and returns a find handle with the first entry in *lpFindFileData.
// Later entries come from InternetFindNextFileW on that handle, which is then closed with
// InternetCloseHandle.
INETCLIENT_API HINTERNET FtpFindFirstFileW(HINTERNET hConnect, const WCHAR* lpszSearchFile,
                                           WIN32_FIND_DATAW* lpFindFileData, DWORD dwFlags,
                                           DWORD_PTR dwContext);
// lpvFindData is untyped but receives the same WIN32_FIND_DATAW record that FtpFindFirstFileW
// fills.
INETCLIENT_API BOOL InternetFindNextFileW(HINTERNET hFind, void* lpvFindData);
INETCLIENT_API HINTERNET FtpOpenFileA(HINTERNET hConnect, const char* lpszFileName, DWORD dwAccess,
                                      DWORD dwFlags, DWORD_PTR dwContext);
INETCLIENT_API BOOL FtpRemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory);
// The size comes back in two halves: the result is the low 32 bits and *lpdwFileSizeHigh the high
// 32. A 5 GiB file gives 1073741824 with high 1, and a low half of 0xFFFFFFFF equals
// INVALID_FILE_SIZE, so that result alone is ambiguous.
INETCLIENT_API DWORD FtpGetFileSize(HINTERNET hFile, DWORD* lpdwFileSizeHigh);
INETCLIENT_API HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb,
                                          const char* lpszObjectName, const char* lpszVersion,
                                          const char* lpszReferrer, const char** lplpszAcceptTypes,
                                          DWORD dwFlags, DWORD_PTR dwContext);
INETCLIENT_API BOOL HttpAddRequestHeadersA(HINTERNET hRequest, const char* lpszHeaders,
                                           DWORD dwHeadersLength, DWORD dwModifiers);
INETCLIENT_API BOOL HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders,
                                     DWORD dwHeadersLength, void* lpOptional,
                                     DWORD dwOptionalLength);
// lpdwIndex picks one of several headers with the same name, such as repeated Set-Cookie lines.
INETCLIENT_API BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer,
                                   DWORD* lpdwBufferLength, DWORD* lpdwIndex);
// The result is a DWORD error number rather than a BOOL.
INETCLIENT_API DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags,
                                      void** lppvData);
INETCLIENT_API DWORD InternetSetFilePointer(HINTERNET hFile, LONG lDistanceToMove, LONG* pReserved,
                                            DWORD dwMoveMethod, DWORD_PTR dwContext);
INETCLIENT_API BOOL FtpDeleteFileA(HINTERNET hConnect, const char* lpszFileName);
INETCLIENT_API BOOL InternetGetCookieA(const char* lpszUrl, const char* lpszCookieName,
                                       char* lpszCookieData, DWORD* lpdwSize);
INETCLIENT_API BOOL InternetSetCookieA(const char* lpszUrl, const char* lpszCookieName,
                                       const char* lpszCookieData);
// Returns the callback set before, which may be INTERNET_INVALID_STATUS_CALLBACK, so callers
// compare the result against that macro and not only against null.
INETCLIENT_API INTERNET_STATUS_CALLBACK
InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback);
// Never waits: the body bytes of a request or FTP file that a read can take at once. TRUE with a
// count above 0: that many bytes are held; TRUE with 0: the data have ended. FALSE with
// ERROR_IO_PENDING: nothing has arrived yet (or another call is busy on the handle), so a read
// would wait; FALSE with another code: a read would fail with it. dwFlags must be 0; dwContext
// is not used.
INETCLIENT_API BOOL InternetQueryDataAvailable(HINTERNET hFile, DWORD* lpdwNumberOfBytesAvailable,
                                               DWORD dwFlags, DWORD_PTR dwContext);

// Not part of the Windows interface: lets a program put its own dialog behind InternetErrorDlg.
// Without a provider InternetErrorDlg answers ERROR_CANCELLED.
using INETCLIENT_ERROR_DIALOG = DWORD (*)(HWND hWnd, HINTERNET hRequest, DWORD dwError,
                                          DWORD dwFlags, void** lppvData);
// The provider's type has exactly InternetErrorDlg's parameters and result, so a function written
// for the Windows call fits it unchanged.
INETCLIENT_API void InetClientSetErrorDialogProvider(INETCLIENT_ERROR_DIALOG provider);

}  // extern "C"

#endif
