// The FTP proxy settings of a download control; each worker keeps its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Persistent.h"

// The kinds of FTP proxy. Only stored and copied: the transfer path uses Server and Port alone.
enum TclFtpProxyType : std::uint8_t {
    ptNone = 0,
    ptUserSite = 1,
    ptSite = 2,
    ptOpen = 3,
    ptUserPass = 4,
    ptTransparent = 5,
    ptCustomProxy = 6,
    ptAccount = 7,
};

class TclFtpProxySettings : public TPersistent {
  public:
    TclFtpProxySettings();

    // The defaults: ptNone, port 21, empty texts.
    void Clear();
    // Copies all settings from another FTP proxy settings object; any other source raises
    // EConvertError "Cannot assign a <source class> to a TclFtpProxySettings".
    void Assign(const TPersistent* Source) override;

    TclFtpProxyType ProxyType() const { return FProxyType; }
    void SetProxyType(TclFtpProxyType Value) { FProxyType = Value; }
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& Value) { FUserName = Value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& Value) { FPassword = Value; }
    // The proxy host; empty for no proxy.
    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& Value) { FServer = Value; }
    // Stored as given, without any check.
    std::int32_t Port() const { return FPort; }
    void SetPort(std::int32_t Value) { FPort = Value; }

  private:
    TclFtpProxyType FProxyType = ptNone;
    std::string FUserName;
    std::string FPassword;
    std::string FServer;
    std::int32_t FPort = 21;
};
