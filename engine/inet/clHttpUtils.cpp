/*
 * Defaults come from Clear, which the constructor calls; Assign copies each field, the
 * authentication type included, from another HTTP settings object and passes any other source on
 * to TPersistent::Assign.
 */
#include "engine/inet/clHttpUtils.h"

TclHttpProxySettings::TclHttpProxySettings() {
    Clear();
}

void TclHttpProxySettings::Clear() {
    FAuthenticationType = atAutoDetect;
    FPort = 8080;
    FUserName.clear();
    FPassword.clear();
    FServer.clear();
}

void TclHttpProxySettings::Assign(const TPersistent* Source) {
    if (auto source = dynamic_cast<const TclHttpProxySettings*>(Source)) {
        // Assigning the object to itself copies nothing and returns without reaching the base
        // class.
        if (source != this) {
            FAuthenticationType = source->FAuthenticationType;
            FUserName = source->FUserName;
            FPassword = source->FPassword;
            FServer = source->FServer;
            FPort = source->FPort;
        }
        return;
    }
    TPersistent::Assign(Source);
}
