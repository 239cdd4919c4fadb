/*
 * Defaults come from Clear, which the constructor calls; Assign copies each field from another FTP
 * settings object and passes any other source on to TPersistent::Assign.
 */
#include "engine/inet/clFtpUtils.h"

TclFtpProxySettings::TclFtpProxySettings() {
    Clear();
}

void TclFtpProxySettings::Clear() {
    FProxyType = ptNone;
    FPort = 21;
    FUserName.clear();
    FPassword.clear();
    FServer.clear();
}

void TclFtpProxySettings::Assign(const TPersistent* Source) {
    if (auto source = dynamic_cast<const TclFtpProxySettings*>(Source)) {
        // Assigning the object to itself copies nothing and returns without reaching the base
        // class.
        if (source != this) {
            FProxyType = source->FProxyType;
            FUserName = source->FUserName;
            FPassword = source->FPassword;
            FServer = source->FServer;
            FPort = source->FPort;
        }
        return;
    }
    TPersistent::Assign(Source);
}
