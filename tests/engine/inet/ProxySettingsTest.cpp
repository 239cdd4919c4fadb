// The HTTP and FTP proxy settings: defaults, copying, and the error for a foreign source.
#include <gtest/gtest.h>

#include "engine/inet/clFtpUtils.h"
#include "engine/inet/clHttpUtils.h"

TEST(ProxySettings, NewAndClearedObjectsHaveTheDefaults) {
    TclHttpProxySettings http;
    TclFtpProxySettings ftp;
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(http.AuthenticationType(), atAutoDetect);
        EXPECT_EQ(http.Port(), 8080);
        EXPECT_EQ(http.UserName(), "");
        EXPECT_EQ(http.Password(), "");
        EXPECT_EQ(http.Server(), "");
        EXPECT_EQ(ftp.ProxyType(), ptNone);
        EXPECT_EQ(ftp.Port(), 21);
        EXPECT_EQ(ftp.UserName(), "");
        EXPECT_EQ(ftp.Password(), "");
        EXPECT_EQ(ftp.Server(), "");

        http.SetAuthenticationType(atBasic);
        http.SetPort(3128);
        http.SetUserName("u");
        http.SetPassword("p");
        http.SetServer("proxy");
        http.Clear();
        ftp.SetProxyType(ptAccount);
        ftp.SetPort(2121);
        ftp.SetUserName("u");
        ftp.SetPassword("p");
        ftp.SetServer("proxy");
        ftp.Clear();
    }
}

TEST(ProxySettings, AssignCopiesAllFiveValues) {
    TclHttpProxySettings source;
    source.SetAuthenticationType(atBasic);
    source.SetUserName("user");
    source.SetPassword("secret");
    source.SetServer("http://proxy.example.com");
    source.SetPort(3128);
    TclHttpProxySettings copy;
    copy.Assign(&source);
    EXPECT_EQ(copy.AuthenticationType(), atBasic);
    EXPECT_EQ(copy.UserName(), "user");
    EXPECT_EQ(copy.Password(), "secret");
    EXPECT_EQ(copy.Server(), "http://proxy.example.com");
    EXPECT_EQ(copy.Port(), 3128);
    // A copy is independent of its source afterwards.
    source.SetPort(1);
    EXPECT_EQ(copy.Port(), 3128);

    TclFtpProxySettings ftpSource;
    ftpSource.SetProxyType(ptUserSite);
    ftpSource.SetUserName("fu");
    ftpSource.SetPassword("fp");
    ftpSource.SetServer("ftpproxy");
    ftpSource.SetPort(2121);
    TclFtpProxySettings ftpCopy;
    ftpCopy.Assign(&ftpSource);
    EXPECT_EQ(ftpCopy.ProxyType(), ptUserSite);
    EXPECT_EQ(ftpCopy.UserName(), "fu");
    EXPECT_EQ(ftpCopy.Password(), "fp");
    EXPECT_EQ(ftpCopy.Server(), "ftpproxy");
    EXPECT_EQ(ftpCopy.Port(), 2121);
}

TEST(ProxySettings, AssignFromAnotherClassRaisesTheConversionError) {
    TclHttpProxySettings http;
    TclFtpProxySettings ftp;
    http.SetServer("kept");
    try {
        http.Assign(&ftp);
        FAIL() << "no error";
    } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message(), "Cannot assign a TclFtpProxySettings to a TclHttpProxySettings");
    }
    EXPECT_EQ(http.Server(), "kept");
    try {
        ftp.Assign(&http);
        FAIL() << "no error";
    } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message(), "Cannot assign a TclHttpProxySettings to a TclFtpProxySettings");
    }
    try {
        http.Assign(nullptr);
        FAIL() << "no error";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot assign a nil to a TclHttpProxySettings");
    }
}

TEST(ProxySettings, PortsAreStoredAsGiven) {
    TclHttpProxySettings http;
    http.SetPort(0);
    EXPECT_EQ(http.Port(), 0);
    http.SetPort(-5);
    EXPECT_EQ(http.Port(), -5);
    TclFtpProxySettings ftp;
    ftp.SetPort(70000);
    EXPECT_EQ(ftp.Port(), 70000);
    ftp.SetServer("  spaced  ");
    EXPECT_EQ(ftp.Server(), "  spaced  ");
}
