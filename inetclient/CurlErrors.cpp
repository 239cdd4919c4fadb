/*
 * Translates curl result codes into WinInet error numbers. The transfer phase settles the codes
 * whose meaning depends on when they occur: the same receive failure is a bad server reply while
 * headers are awaited, but a dropped connection later. IsTlsFailure groups the TLS codes, and
 * MapCurlError uses it only as a fallback in its default branch.
 */
#include "CurlErrors.h"

namespace inetclient {

// True only for the listed TLS and certificate codes. MapCurlError reaches it only for codes that
// none of its own cases name, and turns a true result into a security channel error.
bool IsTlsFailure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
            return true;
        default:
            return false;
    }
}

// Every code other than CURLE_OK yields a nonzero error, because the default branch never returns
// success. Example: CURLE_RECV_ERROR in HttpResponseHead gives ERROR_HTTP_INVALID_SERVER_RESPONSE,
// while in HttpBody or Ftp it gives ERROR_INTERNET_CONNECTION_ABORTED.
DWORD MapCurlError(CURLcode code, TransferPhase phase) {
    switch (code) {
        case CURLE_OK:
            return ERROR_SUCCESS;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Over HTTP this is a reply without an HTTP status line.
            return phase == TransferPhase::HttpResponseHead ? ERROR_HTTP_INVALID_SERVER_RESPONSE
                                                            : ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        // Running out of memory while the response head is read is reported as a bad server reply,
        // as for an oversized or malformed head; in later phases it stays a memory error.
        case CURLE_OUT_OF_MEMORY:
            return phase == TransferPhase::HttpResponseHead ? ERROR_HTTP_INVALID_SERVER_RESPONSE
                                                            : ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_LOGIN_DENIED:
            return ERROR_INTERNET_INCORRECT_PASSWORD;
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_QUOTE_ERROR:
        case CURLE_FTP_COULDNT_RETR_FILE:
        case CURLE_FTP_COULDNT_SET_TYPE:
        case CURLE_FTP_COULDNT_USE_REST:
        case CURLE_UPLOAD_FAILED:
        case CURLE_REMOTE_DISK_FULL:
        case CURLE_REMOTE_FILE_EXISTS:
            // Refusals by the remote side share one code; the FTP callers put the server's reply
            // text in the last response text, which carries the detail.
            return ERROR_INTERNET_EXTENDED_ERROR;
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
        case CURLE_FTP_CANT_GET_HOST:
        case CURLE_FTP_PORT_FAILED:
        case CURLE_FTP_ACCEPT_FAILED:
        case CURLE_FTP_ACCEPT_TIMEOUT:
            // Failures to set up the FTP data connection, in either passive or active mode, are
            // all reported as this one code.
            return ERROR_FTP_NO_PASSIVE_MODE;
        case CURLE_FTP_WEIRD_PASS_REPLY:
            return ERROR_INTERNET_EXTENDED_ERROR;
        case CURLE_WEIRD_SERVER_REPLY:  // also an FTP server's strange reply
            // In the FTP phase an odd reply counts as a server refusal; in the HTTP phases control
            // falls through to the invalid-response group below.
            if (phase == TransferPhase::Ftp) return ERROR_INTERNET_EXTENDED_ERROR;
            [[fallthrough]];
        case CURLE_GOT_NOTHING:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_WRITE_ERROR:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
            return phase == TransferPhase::HttpResponseHead ? ERROR_HTTP_INVALID_SERVER_RESPONSE
                                                            : ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_SEND_ERROR:
            return ERROR_INTERNET_CONNECTION_RESET;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_HTTP_REDIRECT_FAILED;
        default:
            // Any code not named above and not a TLS failure is treated as a lost connection.
            if (IsTlsFailure(code)) return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
            return ERROR_INTERNET_CONNECTION_ABORTED;
    }
}

}  // namespace inetclient
