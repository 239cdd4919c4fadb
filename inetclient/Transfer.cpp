#include "Transfer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "StatusCallback.h"

namespace inetclient {

namespace {
// The most body bytes held for a reader before the transfer pauses. The socket's own buffer does
// most of the read-ahead; what this one holds is thrown away when a request is closed early (a
// stop, a facts request), so it is kept small. 256 KiB read as fast as 512 KiB on loopback with
// 8 KiB and 64 KiB reads; 128 KiB made 64 KiB reads pause too often.
constexpr size_t BodyLimit = 256 * 1024;

// How much libcurl takes from the socket in one receive call. Its own default (16 KiB) costs a
// system call, a readiness poll and a callback per 16 KiB: on loopback, 1 GiB took about 15 %
// more CPU with it than with 64 to 512 KiB, which all measured alike. The buffer exists once
// per transfer.
constexpr long ReceiveBufferSize = 128 * 1024;

std::atomic<std::uint64_t> receivedBytes{0};
}  // namespace

std::uint64_t ReceivedBytes() {
    return receivedBytes.load(std::memory_order_relaxed);
}

Transfer::Transfer(std::shared_ptr<Session> session, const std::string& key)
    : FSession(std::move(session)), FTransport(FSession->TakeTransport(key)) {
    if (FTransport.multi != nullptr) FSession->AddWaiter(FTransport.multi);
}

Transfer::~Transfer() {
    Stop();
    if (FTransport.multi != nullptr) FSession->RemoveWaiter(FTransport.multi);
    if (FTransport.easy != nullptr) curl_easy_reset(FTransport.easy);
    FSession->ReturnTransport(std::move(FTransport));
}

CURL* Transfer::Prepare() {
    Stop();
    FFinished = false;
    FResult = CURLE_OK;
    FPaused = false;
    FDiscard = false;
    FNewConnection = false;
    FBody.clear();
    FBodyPos = 0;
    FBodyReceived = 0;
    CURL* easy = FTransport.easy;
    if (easy == nullptr || FTransport.multi == nullptr) return nullptr;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OpenSocketCallback);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::PrereqCallback);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    return easy;
}

bool Transfer::Start() {
    if (FStarted) return true;
    if (FTransport.multi == nullptr || FTransport.easy == nullptr) return false;
    if (curl_multi_add_handle(FTransport.multi, FTransport.easy) != CURLM_OK) return false;
    FStarted = true;
    return true;
}

void Transfer::Stop() {
    if (!FStarted) return;
    curl_multi_remove_handle(FTransport.multi, FTransport.easy);
    FStarted = false;
}

void Transfer::ResumeIfRoom() {
    if (FPaused && Buffered() < BodyLimit / 2) {
        FPaused = false;
        curl_easy_pause(FTransport.easy, CURLPAUSE_CONT);
    }
}

void Transfer::CollectMessages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(FTransport.multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == FTransport.easy) {
            FFinished = true;
            FResult = message->data.result;
        }
    }
}

void Transfer::Poke() {
    if (!FStarted || FFinished) return;
    ResumeIfRoom();
    int running = 0;
    if (curl_multi_perform(FTransport.multi, &running) != CURLM_OK) {
        FFinished = true;
        FResult = CURLE_OUT_OF_MEMORY;
    }
    CollectMessages();
}

Transfer::Outcome Transfer::Drive(InternetHandle& owner, const std::function<bool()>& reached,
                                  int limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit);
    for (;;) {
        if (owner.IsCancelled()) return Outcome::Cancelled;
        if (reached && reached()) return Outcome::Reached;
        if (FFinished || !FStarted) return Outcome::Finished;
        Poke();
        if (owner.IsCancelled() || FFinished || (reached && reached())) continue;
        // A closing thread wakes this poll; without a limit of the caller's, the poll's own
        // limit only bounds a lost wake-up.
        int wait = 1000;
        if (limit >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return Outcome::TimedOut;
            wait = static_cast<int>(std::min<long long>(wait, left));
        }
        curl_multi_poll(FTransport.multi, nullptr, 0, wait, nullptr);
    }
}

size_t Transfer::ReadBody(void* buffer, size_t size) {
    const size_t count = std::min(size, Buffered());
    if (count > 0) std::memcpy(buffer, FBody.data() + FBodyPos, count);
    FBodyPos += count;
    if (FBodyPos == FBody.size()) {
        FBody.clear();
        FBodyPos = 0;
    }
    return count;
}

size_t Transfer::PokeInto(char* buffer, size_t size) {
    FDirect = buffer;
    FDirectRoom = size;
    FDirectFilled = 0;
    Poke();
    const size_t filled = FDirectFilled;
    FDirect = nullptr;
    FDirectRoom = 0;
    FDirectFilled = 0;
    return filled;
}

Transfer::ReadOutcome Transfer::ReadSome(InternetHandle& owner, void* buffer, size_t size,
                                         size_t& read) {
    read = 0;
    auto* out = static_cast<char*>(buffer);
    for (;;) {
        if (Buffered() > 0) {
            read = ReadBody(out, size);
            // Whatever else has arrived already comes along in the same read.
            if (read < size) read += PokeInto(out + read, size - read);
            return ReadOutcome::Data;
        }
        if (FFinished || !FStarted)
            return FResult == CURLE_OK ? ReadOutcome::End : ReadOutcome::Failed;
        // The bytes that arrive while the read waits go straight into its buffer.
        FDirect = out;
        FDirectRoom = size;
        FDirectFilled = 0;
        const Outcome outcome =
            Drive(owner, [this] { return FDirectFilled > 0 || Buffered() > 0; });
        read = FDirectFilled;
        FDirect = nullptr;
        FDirectRoom = 0;
        FDirectFilled = 0;
        if (outcome == Outcome::Cancelled) {
            // Not handed over: the bytes go back in front of the buffered ones, as if they had
            // been buffered from the start.
            FBody.insert(FBody.begin() + static_cast<std::ptrdiff_t>(FBodyPos), out, out + read);
            read = 0;
            return ReadOutcome::Cancelled;
        }
        if (read > 0) {
            // Once the buffer is full the rest is buffered; else nothing is.
            if (read < size) read += PokeInto(out + read, size - read);
            return ReadOutcome::Data;
        }
    }
}

void Transfer::DiscardBody() {
    FDiscard = true;
    FBody.clear();
    FBodyPos = 0;
}

size_t Transfer::WriteCallback(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t length = size * count;
    size_t taken = 0;
    if (!transfer->FDiscard && transfer->FDirect != nullptr && transfer->Buffered() == 0) {
        // A read waits and no byte is buffered before these: they go to its buffer at once.
        taken = std::min(length, transfer->FDirectRoom - transfer->FDirectFilled);
        std::memcpy(transfer->FDirect + transfer->FDirectFilled, data, taken);
        transfer->FDirectFilled += taken;
    }
    if (!transfer->FDiscard && taken < length) {
        if (transfer->Buffered() > 0 && transfer->Buffered() + length > BodyLimit) {
            // Not taken: libcurl hands the same bytes over again when the reader resumes.
            transfer->FPaused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Bytes already taken are dropped once they are half the buffer: moving the rest costs
        // no more than the bytes that were appended meanwhile.
        if (transfer->FBodyPos > 0 && transfer->FBodyPos >= transfer->FBody.size() / 2) {
            transfer->FBody.erase(
                transfer->FBody.begin(),
                transfer->FBody.begin() + static_cast<std::ptrdiff_t>(transfer->FBodyPos));
            transfer->FBodyPos = 0;
        }
        transfer->FBody.insert(transfer->FBody.end(), data + taken, data + length);
    }
    transfer->FBodyReceived += length;
    receivedBytes.fetch_add(length, std::memory_order_relaxed);
    return length;
}

size_t Transfer::HeaderCallback(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t length = size * count;
    receivedBytes.fetch_add(length, std::memory_order_relaxed);
    if (transfer->FOnHeader && !transfer->FOnHeader(std::string_view(data, length))) return 0;
    return length;
}

namespace {
std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof(text));
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof(text));
    }
    return text;
}
}  // namespace

curl_socket_t Transfer::OpenSocketCallback(void* self, curlsocktype purpose,
                                           curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN && transfer->FStatusHandle != nullptr) {
        const std::string ip = AddressText(&address->addr);
        if (!transfer->FNewConnection) {
            const std::string& host = transfer->FHostName.empty() ? ip : transfer->FHostName;
            NotifyStatus(*transfer->FStatusHandle, INTERNET_STATUS_RESOLVING_NAME, host.c_str(),
                         static_cast<DWORD>(host.size() + 1));
            NotifyStatus(*transfer->FStatusHandle, INTERNET_STATUS_NAME_RESOLVED, ip.c_str(),
                         static_cast<DWORD>(ip.size() + 1));
        }
        NotifyStatus(*transfer->FStatusHandle, INTERNET_STATUS_CONNECTING_TO_SERVER, ip.c_str(),
                     static_cast<DWORD>(ip.size() + 1));
    }
    if (purpose == CURLSOCKTYPE_IPCXN) transfer->FNewConnection = true;
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int Transfer::PrereqCallback(void* self, char* remoteIp, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->FStatusHandle != nullptr) {
        const DWORD length = static_cast<DWORD>(std::strlen(remoteIp) + 1);
        if (transfer->FNewConnection) {
            NotifyStatus(*transfer->FStatusHandle, INTERNET_STATUS_CONNECTED_TO_SERVER, remoteIp,
                         length);
        }
        NotifyStatus(*transfer->FStatusHandle, INTERNET_STATUS_SENDING_REQUEST, nullptr, 0);
    }
    return CURL_PREREQFUNC_OK;
}

}  // namespace inetclient
