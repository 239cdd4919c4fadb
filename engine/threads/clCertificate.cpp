/*
 * Checks that the certificate file and the key file can both be opened for reading. Outside
 * Windows it then points the client certificate record at the stored file names; on Windows the
 * constructor always raises after the checks.
 */
#include "engine/threads/clCertificate.h"

#include <fstream>
#include <utility>

#include "platform/Exception.h"

namespace {

void CheckReadable(const std::string& fileName) {
    std::ifstream file(fileName);
    if (fileName.empty() || !file) throw Exception("Cannot read the certificate file " + fileName);
}

}  // namespace

TclCertificate::TclCertificate(std::string ACertificateFile, std::string APrivateKeyFile)
    : FCertificateFile(std::move(ACertificateFile)), FPrivateKeyFile(std::move(APrivateKeyFile)) {
    CheckReadable(FCertificateFile);
    CheckReadable(FPrivateKeyFile);
#ifdef _WIN32
    throw Exception("Client certificates from files are not supported on Windows");
#else
    // The record points into the object's own strings, so it stays valid only while they are left
    // unchanged.
    FContext.certificateFile = FCertificateFile.c_str();
    FContext.privateKeyFile = FPrivateKeyFile.c_str();
#endif
}
