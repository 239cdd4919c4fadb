// The HTTP proxy settings of a download control; each worker keeps its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Persistent.h"

enum TclAuthenticationType : std::uint8_t {
    // Proxy credentials go with every request as a Basic authorization header.
    atBasic = 0,
    // Proxy credentials are given only when the proxy answers 407.
    atAutoDetect = 1,
};

class TclHttpProxySettings : public TPersistent {
  public:
    TclHttpProxySettings();

    // The defaults: atAutoDetect, port 8080, empty texts.
    void Clear();
    // Copies all settings from another HTTP proxy settings object; any other source raises
    // EConvertError "Cannot assign a <source class> to a TclHttpProxySettings".
    void Assign(const TPersistent* Source) override;

    TclAuthenticationType AuthenticationType() const { return FAuthenticationType; }
    void SetAuthenticationType(TclAuthenticationType Value) { FAuthenticationType = Value; }
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& Value) { FUserName = Value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& Value) { FPassword = Value; }
    // The proxy host, optionally with a scheme prefix; empty for no proxy.
    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& Value) { FServer = Value; }
    // Stored as given, without any check.
    std::int32_t Port() const { return FPort; }
    void SetPort(std::int32_t Value) { FPort = Value; }

  private:
    TclAuthenticationType FAuthenticationType = atAutoDetect;
    std::string FUserName;
    std::string FPassword;
    std::string FServer;
    std::int32_t FPort = 8080;
};
