// An HTTP request handle (HttpOpenRequestA): its settings, the sending of the request with the
// redirects that follow, and the reading of the final response's body.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HttpHeaders.h"
#include "Session.h"
#include "TlsVerify.h"
#include "Transfer.h"

namespace inetclient {

class HttpRequest : public InternetHandle {
  public:
    HttpRequest(std::shared_ptr<HttpConnection> connection, std::string verb, std::string object,
                std::string version, std::string referrer, std::vector<std::string> acceptTypes,
                DWORD flags, DWORD_PTR context);
    ~HttpRequest() override;

    DWORD AddHeaders(std::string_view text, DWORD modifiers);
    // Sends the request and reads the header block of the final response; 0 or an error.
    DWORD Send(std::string_view extraHeaders, const void* body, size_t bodyLength);
    // Reads body bytes; 0 bytes with success is the end of the body.
    DWORD Read(void* buffer, DWORD size, DWORD& read);
    // Without waiting: the body bytes a read can take at once (0 with success at the end of the
    // body), or ERROR_IO_PENDING when a read would have to wait.
    DWORD Available(DWORD& available);

    // What HttpQueryInfoA and InternetSetFilePointer look at. None before a response was read.
    struct ResponseFacts {
        bool received = false;
        ResponseHead head;
        std::string verb;
        std::string url;             // the address that answered, after any redirects
        std::uint64_t position = 0;  // body bytes handed to the reader
    };
    ResponseFacts Response() const;
    HeaderList RequestHeaders() const;

    bool IsSecure() const { return (FFlags & INTERNET_FLAG_SECURE) != 0; }
    DWORD SecurityFlags() const;
    void SetSecurityFlags(DWORD flags);
    void SetClientCertificate(ClientCertificate certificate);

  private:
    struct Target {
        std::string url;
        std::string scheme;
        std::string host;
        unsigned port = 0;
        std::string path;
    };
    DWORD StartAndReadHead(const Target& target, const std::string& method, const std::string* body,
                           const HeaderList& headers);
    bool OnHeaderLine(std::string_view line);
    void SetupEasy(CURL* easy, const Target& target, const std::string& method,
                   const std::string* body, const HeaderList& headers);
    DWORD HeadFailure();
    // The error of a transfer that ended in failure, as a read reports it.
    DWORD TransferFailure() const;
    // Lets the rest of a small unread body arrive so that its connection can serve again.
    void FinishQuietly();
    // Throws away the buffered body and waits (up to `limit` ms, -1: no limit) for at most
    // 64 KiB more of it; a body that ends within that frees its connection.
    void DrainRest(InternetHandle& owner, int limit);
    static bool ParseTarget(const std::string& url, Target& target);

    const std::shared_ptr<HttpConnection> FConnection;
    const std::string FVerb;
    const std::string FVersion;
    const std::string FReferrer;
    const DWORD FFlags;
    Target FInitial;

    // Settings, changed by the caller between sends.
    mutable std::mutex FSettingsLock;
    HeaderList FHeaders;
    DWORD FSecurityFlags = 0;
    ClientCertificate FClientCertificate;

    // The transfer, used only by the thread that holds FOperationLock.
    std::mutex FOperationLock;
    std::unique_ptr<Transfer> FTransfer;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> FHeaderList{nullptr, curl_slist_free_all};
    std::string FBody;
    std::shared_ptr<TlsVerifyState> FTls;
    bool FHasClientCertificate = false;
    ResponseHead FPending;
    bool FInHead = false;
    bool FHeadFinal = false;
    DWORD FHeadError = 0;
    bool FFtpTarget = false;
    std::string FLastFtpReply;
    bool FBodyless = false;  // a response made up here, without a body
    DWORD FReadError = 0;

    // The response as the queries see it.
    mutable std::mutex FResponseLock;
    ResponseFacts FResponse;
};

}  // namespace inetclient
