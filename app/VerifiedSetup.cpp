#include "VerifiedSetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <sstream>

namespace {

std::optional<std::vector<TclPublicKey>> KeysOverride;
std::function<void()> AfterCheckHook;

// The built-in list: public keys in hex, separated by ','.
std::vector<TclPublicKey> BuiltInKeys() {
    std::vector<TclPublicKey> keys;
    std::stringstream list(TARVEL_TRUSTED_KEYS);
    std::string item;
    while (std::getline(list, item, ','))
        if (const std::optional<TclPublicKey> key = ParsePublicKeyHex(item)) keys.push_back(*key);
    return keys;
}

// Copies every byte of AFrom into a new file ATo (never through a link, never over an existing
// file); false on any fault, and then nothing is left under ATo.
bool CopyInto(const std::string& AFrom, const std::string& ATo) {
    const int from = ::open(AFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0) return false;
    const int to = ::open(ATo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    bool good = to >= 0;
    char buffer[1 << 16];
    while (good) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            good = got == 0;
            break;
        }
        for (ssize_t done = 0; good && done < got;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            good = put > 0;
            if (good) done += put;
        }
    }
    if (to >= 0 && ::close(to) != 0) good = false;
    ::close(from);
    if (!good && to >= 0) std::remove(ATo.c_str());
    return good;
}

}  // namespace

std::vector<TclPublicKey> TrustedSetupKeys() {
    return KeysOverride ? *KeysOverride : BuiltInKeys();
}

void OverrideTrustedSetupKeys(std::optional<std::vector<TclPublicKey>> Keys) {
    KeysOverride = std::move(Keys);
}

void SetAfterSetupCheckHook(std::function<void()> Hook) {
    AfterCheckHook = std::move(Hook);
}

int PlaceVerifiedSetup(const std::string& ADownloaded, const std::string& ASetup,
                       const std::string& ASignatureText, const std::vector<TclPublicKey>& AKeys,
                       const std::function<void()>& AWhile) {
    TclPayloadSignature signature;
    if (VerifyPayloadSignature(ASignatureText, AKeys, signature) != TclSignatureCheck::Valid)
        return -1;
    // The copy is made under a name of its own and takes the setup's name only once it holds:
    // a copy that fails its check never stands next to the program.
    const std::string part = ASetup + ".part";
    std::remove(part.c_str());
    if (!CopyInto(ADownloaded, part)) return -1;
    // Kept open without close-on-exec: the program is started through this very descriptor.
    const int fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        std::remove(part.c_str());
        return -1;
    }
    // Read on a thread of its own, so that a large setup does not freeze the window.
    std::future<TclFileCheck> check = std::async(
        std::launch::async, [fd, &signature] { return CheckPayloadFile(fd, signature); });
    while (check.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (AWhile) AWhile();
    if (check.get() != TclFileCheck::Matches || std::rename(part.c_str(), ASetup.c_str()) != 0) {
        ::close(fd);
        std::remove(part.c_str());
        return -1;
    }
    if (AfterCheckHook) AfterCheckHook();
    return fd;
}
