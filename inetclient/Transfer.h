// One curl transfer driven synchronously by the calling thread.
//
// The transfer runs in the multi handle of a transport taken from the session. A call drives it
// with curl_multi_perform and curl_multi_poll until what the call waits for has happened, the
// transfer has ended, or the handle the call works on has been closed (the closing thread wakes
// the poll). Body bytes are kept in a bounded buffer; when it is full the transfer pauses until
// the reader has taken bytes out, so a large body is never held in memory.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Session.h"

namespace inetclient {

// Header and body bytes every transfer of this process has received so far.
std::uint64_t ReceivedBytes();

class Transfer {
  public:
    Transfer(std::shared_ptr<Session> session, const std::string& key);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Ends a running transfer, resets the easy handle and sets the options every transfer needs
    // (callbacks into this object). The caller then sets its own options and calls Start.
    CURL* Prepare();
    bool Start();
    // Takes the easy handle out of the multi handle; an unfinished transfer loses its connection.
    void Stop();

    enum class Outcome { Reached, Finished, Cancelled, TimedOut };
    // Drives the transfer for `owner` until `reached` is true, the transfer has finished or the
    // owner is cancelled; or, with a time limit in milliseconds, until that has passed (TimedOut).
    Outcome Drive(InternetHandle& owner, const std::function<bool()>& reached, int limit = -1);
    // One non-blocking step: picks up whatever has arrived.
    void Poke();

    enum class ReadOutcome { Data, End, Failed, Cancelled };
    // Hands over body bytes, waiting for the first one; End when the body is complete, Failed
    // when the transfer ended with an error (see Result).
    ReadOutcome ReadSome(InternetHandle& owner, void* buffer, size_t size, size_t& read);

    bool Started() const { return FStarted; }
    bool Finished() const { return FFinished; }
    CURLcode Result() const { return FResult; }
    CURL* Easy() const { return FTransport.easy; }

    size_t Buffered() const { return FBody.size() - FBodyPos; }
    size_t ReadBody(void* buffer, size_t size);
    // Throws away the buffered body and, from now on, every body byte that arrives.
    void DiscardBody();
    std::uint64_t BodyReceived() const { return FBodyReceived; }

    // Called for every header line (or FTP reply line) with its line end; returning false aborts
    // the transfer.
    std::function<bool(std::string_view)> FOnHeader;
    // The handle whose status callback hears about name resolution, connecting and sending.
    InternetHandle* FStatusHandle = nullptr;
    // The server name reported when its name is being resolved.
    std::string FHostName;

  private:
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static curl_socket_t OpenSocketCallback(void* self, curlsocktype purpose,
                                            curl_sockaddr* address);
    static int PrereqCallback(void* self, char* remoteIp, char* localIp, int remotePort,
                              int localPort);
    void CollectMessages();
    void ResumeIfRoom();
    // One step that puts the body bytes it receives straight into `buffer` (up to `size`) as
    // long as nothing is buffered before them; the rest is buffered as usual. Returns how many
    // bytes went into `buffer`.
    size_t PokeInto(char* buffer, size_t size);

    std::shared_ptr<Session> FSession;
    CurlTransport FTransport;
    bool FStarted = false;
    bool FFinished = false;
    CURLcode FResult = CURLE_OK;
    bool FPaused = false;
    bool FDiscard = false;
    bool FNewConnection = false;
    std::vector<char> FBody;
    size_t FBodyPos = 0;
    // The buffer of a read that waits for bytes: while it is set and nothing is buffered, the
    // write callback copies into it directly, which spares a copy through FBody.
    char* FDirect = nullptr;
    size_t FDirectRoom = 0;
    size_t FDirectFilled = 0;
    std::uint64_t FBodyReceived = 0;
};

}  // namespace inetclient
