// tarvel-sign: makes a maker's signing key, signs the payload of a release, and checks a payload
// and its signature the way the wizard and the downloader do before they trust it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "tarvel/clPayloadSignature.h"
#include "tools/signing/SigningFiles.h"
#include "tools/signing/SigningKey.h"

namespace {

const char* const ProgramName = "tarvel-sign";
// A key file holds a handful of keys; anything far larger is not one.
constexpr size_t MaxKeyFileSize = 64 * 1024;

// The exit statuses; a script can tell each failure from the others.
enum TExitCode : int {
    ecOk = 0,
    ecError = 1,         // a file cannot be read or written, a key file holds no key
    ecUsage = 2,         // the command line is wrong
    ecMalformed = 3,     // the signature file is not one
    ecUnknownKey = 4,    // no key of the public key file made it
    ecBadSignature = 5,  // the key id is a trusted one, the signature is not by that key
    ecWrongSize = 6,     // the payload's size differs from the signed one
    ecWrongHash = 7      // the payload's content differs from the signed one
};

class EUsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

const char* const HelpText =
    "Usage: tarvel-sign COMMAND ARGUMENTS\n"
    "Makes Ed25519 signing keys, signs payloads and verifies them.\n"
    "\n"
    "  keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n"
    "      Makes a key pair. The private key is written as PEM with mode 0600, the public key\n"
    "      as 64 hex digits; neither file may exist yet.\n"
    "  sign PRIVATE_KEY_FILE PAYLOAD [SIGNATURE_FILE]\n"
    "      Writes the signature of PAYLOAD (its size and SHA-256) to SIGNATURE_FILE, by\n"
    "      default PAYLOAD.sig, replacing an older one whole.\n"
    "  verify PUBLIC_KEY_FILE PAYLOAD [SIGNATURE_FILE]\n"
    "      Checks that SIGNATURE_FILE (default PAYLOAD.sig) is signed by one of the public keys\n"
    "      of PUBLIC_KEY_FILE (one a line) and that PAYLOAD is the file it describes.\n"
    "  pubkey PRIVATE_KEY_FILE\n"
    "      Prints the public key of a private key as 64 hex digits.\n"
    "  -h, --help\n"
    "      Prints this text.\n"
    "\n"
    "Exit status:\n"
    "  0  success (verify: the signature is valid and the payload matches it)\n"
    "  1  a file cannot be read or written, or a key file holds no usable key\n"
    "  2  the command line is wrong\n"
    "  3  the signature file is malformed\n"
    "  4  the signature names a key that is not in the public key file\n"
    "  5  the signature is not by the key it names\n"
    "  6  the payload's size differs from the signed size\n"
    "  7  the payload's content differs from the signed SHA-256\n";

void Message(const std::string& AText) {
    std::fprintf(stderr, "%s: %s\n", ProgramName, AText.c_str());
}

// An open file that is closed with its owner.
class TFile {
  public:
    explicit TFile(const std::string& AFileName) : FFd(OpenForReading(AFileName)) {
        if (FFd < 0) throw ESigningError(AFileName + ": cannot open: " + std::strerror(errno));
    }
    ~TFile() { ::close(FFd); }
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    int Fd() const { return FFd; }

  private:
    int FFd;
};

void ExpectArguments(const std::vector<std::string>& AArgs, size_t AMin, size_t AMax) {
    if (AArgs.size() < AMin + 1) throw EUsageError(AArgs[0] + ": missing argument");
    if (AArgs.size() > AMax + 1) throw EUsageError(AArgs[0] + ": too many arguments");
}

std::string SignatureFileOf(const std::vector<std::string>& AArgs) {
    return AArgs.size() > 3 ? AArgs[3] : AArgs[2] + ".sig";
}

int KeyGen(const std::vector<std::string>& AArgs) {
    ExpectArguments(AArgs, 2, 2);
    const TSigningKey key = TSigningKey::Generate();
    WriteNewFile(AArgs[1], key.Pem(), 0600);
    try {
        WriteNewFile(AArgs[2], HexOf(key.PublicKey()) + "\n", 0644);
    } catch (const ESigningError&) {
        // A private key without its public file would only be confusing; it was never used.
        std::error_code ignored;
        std::filesystem::remove(NativePath(AArgs[1]), ignored);
        throw;
    }
    std::printf("key id %s\n", KeyIdOf(key.PublicKey()).c_str());
    return ecOk;
}

int Sign(const std::vector<std::string>& AArgs) {
    ExpectArguments(AArgs, 2, 3);
    const std::string signatureFile = SignatureFileOf(AArgs);
    const TSigningKey key = TSigningKey::Load(AArgs[1]);
    const TFile payload(AArgs[2]);
    std::error_code unknown;
    if (std::filesystem::equivalent(NativePath(AArgs[2]), NativePath(signatureFile), unknown))
        throw EUsageError("the signature file is the payload itself");
    TclFileDigest digest;
    if (!DigestFile(payload.Fd(), digest))
        throw ESigningError(AArgs[2] + ": cannot read: " + std::strerror(errno));
    ReplaceFileWhole(signatureFile, FormatPayloadSignature(key.SignPayload(digest)), 0644);
    std::printf("%s: %lld bytes signed with key %s\n", signatureFile.c_str(),
                static_cast<long long>(digest.Size), KeyIdOf(key.PublicKey()).c_str());
    return ecOk;
}

int Verify(const std::vector<std::string>& AArgs) {
    ExpectArguments(AArgs, 2, 3);
    const std::string signatureFile = SignatureFileOf(AArgs);
    const std::string keyText = ReadFileStart(AArgs[1], MaxKeyFileSize);
    const auto keys = keyText.size() > MaxKeyFileSize ? std::nullopt : ParsePublicKeyList(keyText);
    if (!keys) {
        Message(AArgs[1] + ": not a public key file (64 hex digits a line)");
        return ecError;
    }
    const std::string text = ReadFileStart(signatureFile, clMaxPayloadSignatureSize);
    TclPayloadSignature signature;
    switch (VerifyPayloadSignature(text, *keys, signature)) {
        case TclSignatureCheck::Valid:
            break;
        case TclSignatureCheck::Malformed:
            Message(signatureFile + ": not a signature file");
            return ecMalformed;
        case TclSignatureCheck::UnknownKey:
            Message(signatureFile + ": signed with key " + signature.KeyId + ", which is not in " +
                    AArgs[1]);
            return ecUnknownKey;
        case TclSignatureCheck::BadSignature:
            Message(signatureFile + ": the signature is not by key " + signature.KeyId);
            return ecBadSignature;
    }
    const TFile payload(AArgs[2]);
    switch (CheckPayloadFile(payload.Fd(), signature)) {
        case TclFileCheck::Matches:
            break;
        case TclFileCheck::WrongSize:
            Message(AArgs[2] + ": not the signed payload: its size is not " +
                    std::to_string(signature.Size) + " bytes");
            return ecWrongSize;
        case TclFileCheck::WrongHash:
            Message(AArgs[2] + ": not the signed payload: its SHA-256 differs");
            return ecWrongHash;
        case TclFileCheck::ReadError:
            Message(AArgs[2] + ": cannot read: " + std::strerror(errno));
            return ecError;
    }
    std::printf("%s: good signature by key %s\n", AArgs[2].c_str(), signature.KeyId.c_str());
    return ecOk;
}

int PubKey(const std::vector<std::string>& AArgs) {
    ExpectArguments(AArgs, 1, 1);
    std::printf("%s\n", HexOf(TSigningKey::Load(AArgs[1]).PublicKey()).c_str());
    return ecOk;
}

int Run(const std::vector<std::string>& AArgs) {
    for (const std::string& arg : AArgs) {
        if (arg == "-h" || arg == "--help") {
            std::fputs(HelpText, stdout);
            return ecOk;
        }
        if (arg.size() > 1 && arg[0] == '-') throw EUsageError("unknown option " + arg);
    }
    if (AArgs.empty()) throw EUsageError("missing command");
    const std::string& command = AArgs[0];
    if (command == "keygen") return KeyGen(AArgs);
    if (command == "sign") return Sign(AArgs);
    if (command == "verify") return Verify(AArgs);
    if (command == "pubkey") return PubKey(AArgs);
    throw EUsageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(ProgramArguments(argc, argv));
    } catch (const EUsageError& e) {
        Message(e.what());
        std::fprintf(stderr, "Try '%s --help' for more information.\n", ProgramName);
        return ecUsage;
    } catch (const ESigningError& e) {
        Message(e.what());
        return ecError;
    }
}
