// A client certificate as the internet client takes it on this platform: a PEM certificate file
// and the PEM file of its private key. The record that Context() returns is what a request gets
// as its client certificate context. On Windows the system's library takes a certificate from
// the system's certificate stores, not from files; a certificate made from files is refused
// there with a clear error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inetclient/WinInet.h"

class TclCertificate {
  public:
    // Both files must be readable; otherwise raises Exception naming the file.
    TclCertificate(std::string ACertificateFile, std::string APrivateKeyFile);

    TclCertificate(const TclCertificate&) = delete;
    TclCertificate& operator=(const TclCertificate&) = delete;

    const std::string& CertificateFile() const { return FCertificateFile; }
    const std::string& PrivateKeyFile() const { return FPrivateKeyFile; }
#ifndef _WIN32
    // Points into this object: valid as long as it lives.
    const INETCLIENT_CLIENT_CERT* Context() const {
        return &FContext;
    }
#endif

  private:
    std::string FCertificateFile;
    std::string FPrivateKeyFile;
#ifndef _WIN32
    INETCLIENT_CLIENT_CERT FContext;
#endif
};

// A list of certificates that owns them.
class TclCertificateList {
  public:
    void Add(std::unique_ptr<TclCertificate> ACertificate) {
        FItems.push_back(std::move(ACertificate));
    }
    int Count() const { return static_cast<int>(FItems.size()); }
    TclCertificate* Items(int Index) const { return FItems.at(static_cast<size_t>(Index)).get(); }

  private:
    std::vector<std::unique_ptr<TclCertificate>> FItems;
};
