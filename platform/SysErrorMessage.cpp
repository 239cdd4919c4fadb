/*
 * Turns a numeric error code into a fixed English text held in a constant table sorted by code.
 * MessageText finds a code by binary search and gives the row's text or a null pointer.
 * FindSysErrorMessage copies that text and appends a CR LF line end, and gives no value for an
 * unknown code. SysErrorMessage falls back on a generic text that names the code. The table is
 * constant and shared by every call, so lookups from several threads need no lock, and the only
 * allocation is the returned string.
 */
#include "platform/SysErrorMessage.h"

#include <algorithm>
#include <iterator>

namespace {

// One row of the table: a code and its text. Text points at a string literal, so a pointer handed
// out by MessageText stays valid for the whole run of the program.
struct TMessage {
    // The search key. Rows must stay in strictly increasing order of Code, because lower_bound
    // relies on it. A row out of place can hide its neighbours from the search, and of two rows
    // with one code only the first is ever found.
    DWORD Code;
    // Stored without a line end, because FindSysErrorMessage appends one; a new row must not carry
    // its own.
    const char* Text;
};

// Texts without their line end; every text ends in a full stop, as the system's texts do, so
// that callers that trim them see the same shape. Sorted by code.
constexpr TMessage Messages[] = {
    // Windows codes.
    {0, "The operation finished without error."},
    {1, "The function is not supported for this object."},
    {2, "The file could not be found."},
    {3, "The path could not be found."},
    {4, "Too many files are open at the same time."},
    {5, "Access was refused."},
    {6, "The handle is not valid."},
    {8, "There is not enough memory to carry out this operation."},
    {12, "The access code is not valid."},
    {13, "The data are not valid."},
    {14, "There is not enough memory to finish this operation."},
    {18, "No more files are left."},
    {21, "The device is not ready."},
    {32, "The file is in use by another process and cannot be opened."},
    {33, "A part of the file is locked by another process."},
    {39, "The disk is full."},
    {50, "This request is not supported."},
    {80, "The file already exists."},
    {87, "A parameter is not valid."},
    {109, "The pipe has been closed."},
    {110, "The system could not open the device or file."},
    {112, "There is not enough space left on the disk."},
    {122, "The buffer given to the call is too small for the data."},
    {123, "The file name, folder name or volume label is not valid."},
    {126, "The requested library module could not be found."},
    {127, "The requested procedure could not be found in the library."},
    {170, "The resource is busy."},
    {183, "The file cannot be created because it already exists."},
    {193, "The file is not a program or library that this system can load."},
    {206, "The file name or its extension is too long."},
    {258, "The wait has timed out."},
    {259, "No more data are available."},
    {995,
     "The input or output operation was aborted by a thread exit or a request of the program."},
    {997, "An overlapped input or output operation is still in progress."},
    {1223, "The user cancelled the operation."},
    {1460, "The operation returned because its time ran out."},
    {3010, "The operation succeeded; a restart is needed to finish it."},
    // Internet client codes.
    {12001, "No more internet handles could be allocated."},
    {12002, "The operation timed out."},
    {12003, "The server returned extended error information."},
    {12004, "An internal error occurred in the internet client."},
    {12005, "The URL is not valid."},
    {12006, "The URL does not use a recognised protocol."},
    {12007, "The server name or address could not be resolved."},
    {12008, "No protocol could be found that handles the request."},
    {12009, "The option is not valid."},
    {12010, "The length given for the option does not fit the option type."},
    {12011, "The option cannot be set, only queried."},
    {12012, "Internet client support is being shut down."},
    {12013, "The server refused the user name."},
    {12014, "The server refused the password."},
    {12015, "The login attempt failed."},
    {12016, "The operation is not valid."},
    {12017,
     "The operation was cancelled, usually because the handle it was working on was closed before "
     "it finished."},
    {12018, "The handle given is of the wrong type for the operation."},
    {12019, "The handle is not in the right state for the operation."},
    {12020, "The request cannot be made through a proxy."},
    {12021, "A required registry value could not be found."},
    {12022, "A required registry parameter is not valid."},
    {12023, "Direct internet access is not available."},
    {12024, "No context value was given for an asynchronous request."},
    {12025, "No status callback was given for an asynchronous request."},
    {12026, "The operation is still pending."},
    {12027, "The format of the request is not valid."},
    {12028, "The requested item could not be found."},
    {12029, "A connection to the server could not be established."},
    {12030, "The connection with the server was ended."},
    {12031, "The connection with the server was reset."},
    {12032, "The request needs to be sent again."},
    {12033, "The request to the proxy was not valid."},
    {12034, "The operation needs user interaction."},
    {12036, "The handle already exists."},
    {12037, "The date of the server's security certificate is not valid."},
    {12038, "The name on the server's security certificate does not match the server name."},
    {12039, "The request is being redirected from an unsecured to a secured connection."},
    {12040, "The request is being redirected from a secured to an unsecured connection."},
    {12041, "The content is a mix of secured and unsecured items."},
    {12042, "Data are about to be posted to an unsecured server."},
    {12043, "Data are about to be posted over an unsecured connection."},
    {12044, "The server asks for a client certificate."},
    {12045, "The server's security certificate was issued by an authority that is not trusted."},
    {12046, "Client authorisation is not set up on this computer."},
    {12047, "An asynchronous worker thread could not be started."},
    {12048, "The protocol of the redirect target differs from the original one."},
    {12049, "Another thread is showing a dialog for this request."},
    {12050, "The dialog asks for the request to be retried."},
    {12051, "No new cache containers can be created."},
    {12052, "Data submitted over a secured connection are being redirected to an unsecured one."},
    {12053, "The requested resource is on removable media that must be inserted."},
    {12054, "A login to the security card is needed."},
    {12055, "The server's security certificate has errors."},
    {12056, "The revocation status of the server's certificate could not be checked."},
    {12057, "The revocation check of the server's certificate failed."},
    {12110, "Another file transfer is still in progress on this connection."},
    {12111, "The FTP operation was dropped because the session ended."},
    {12112, "The FTP server does not support passive mode."},
    {12130, "The gopher server reported a protocol error."},
    {12131, "The gopher locator does not name a file."},
    {12132, "The gopher server sent data that are not valid."},
    {12133, "The end of the gopher data was reached."},
    {12134, "The gopher locator is not valid."},
    {12135, "The gopher locator is of the wrong type for the operation."},
    {12136, "The gopher server does not support gopher+ requests."},
    {12137, "The requested gopher attribute could not be found."},
    {12138, "The gopher locator is of an unknown type."},
    {12150, "The requested header could not be found."},
    {12151, "The server does not support the requested protocol level."},
    {12152, "The server returned a response that is not valid or not recognised."},
    {12153, "The header given is not valid."},
    {12154, "The header query is not valid."},
    {12155, "The header already exists and cannot be added again."},
    {12156, "The redirect failed: the scheme changed or every redirect attempt failed."},
    {12157, "An error occurred in the secure channel."},
    {12158, "The file could not be written to the cache."},
    {12159, "The network protocols needed are not installed."},
    {12160, "The request was not redirected."},
    {12161, "The cookie needs the user's confirmation."},
    {12162, "The cookie was declined."},
    {12163, "The internet connection has been lost."},
    {12164, "The server could not be reached."},
    {12165, "The proxy server could not be reached."},
    {12166, "The automatic proxy configuration script is not valid."},
    {12167, "The automatic proxy configuration script could not be downloaded."},
    {12168, "The redirect needs the user's confirmation."},
    {12169, "The server's security certificate is not valid."},
    {12170, "The server's security certificate has been revoked."},
    {12171, "The operation failed because of a security check."},
    {12172, "The internet client has not been initialised."},
    {12173, "A single sign-on login is needed."},
    {12174, "The login failed; the server sent a page that explains why."},
    {12175, "The content could not be decoded."},
};

// Gives the table's text for code, or nullptr when no row has exactly that code. The number of
// comparisons grows with the logarithm of the row count, and the search touches no other state.
const char* MessageText(DWORD code) {
    // The comparator takes the row first and the code second, as lower_bound needs, so found is
    // the first row whose Code is not below code. Example: code 7 lands on the row of code 8, code
    // 12175 on the last row, and any code above 12175 on the end.
    auto found =
        std::lower_bound(std::begin(Messages), std::end(Messages), code,
                         [](const TMessage& message, DWORD c) { return message.Code < c; });
    // Both tests are needed. The end check covers codes above the last row. The equality check
    // covers codes that fall into a gap, such as 7 or 12035, which lower_bound places on the next
    // larger row.
    return found != std::end(Messages) && found->Code == code ? found->Text : nullptr;
}

}  // namespace

// Builds a fresh string on every call; for code 5 the result is "Access was refused." followed by
// CR LF.
std::optional<std::string> FindSysErrorMessage(DWORD code) {
    const char* text = MessageText(code);
    // A null text means the code has no row, and callers tell this apart from a real message by
    // the missing value.
    if (text == nullptr) {
        return std::nullopt;
    }
    // The line end is CR LF, the shape the system message formatter gives; appending it here keeps
    // line ends out of the table.
    return std::string(text) + "\r\n";
}

// Always gives a text: the table's own, or a generic one.
std::string SysErrorMessage(DWORD code) {
    // The optional is tested and unwrapped in one step, so a known code returns the table text
    // with its line end unchanged.
    if (auto text = FindSysErrorMessage(code)) {
        return *text;
    }
    // For an unknown code such as 7, the text is "The system has no description for error 7."
    // followed by CR LF. It ends in a full stop and a line end like the table's texts, so code
    // that trims or shows either kind sees the same shape.
    return "The system has no description for error " + std::to_string(code) + ".\r\n";
}
