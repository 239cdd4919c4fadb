// The HTTP request machinery: status checks, authentication passes, certificates, and the facts
// read from real response headers.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "WorkerTestUtil.h"

using namespace workertest;
using testsupport::FaultServer;
using testsupport::FaultServerOptions;

namespace {

class WorkerHttpTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = std::make_unique<FaultServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { server->resetCounts(); }

    static std::unique_ptr<FaultServer> server;
};
std::unique_ptr<FaultServer> WorkerHttpTest::server;

// The local date-time of a UTC moment, the way the system counts days.
TDateTime LocalDays(std::time_t utc) {
    std::tm local{};
    localtime_r(&utc, &local);
    return 25569.0 + static_cast<double>(utc + local.tm_gmtoff) / 86400.0;
}

TEST_F(WorkerHttpTest, NotFoundFailsAtOnceWithTheStatus) {
    // No retry can make a missing resource appear: one request, not one per try.
    Recorder events;
    TclDownLoadThreader worker(server->url("/f?status=404"), nullptr, true);
    Configure(worker, 3);
    events.Attach(&worker);
    RunWorker(worker);
    EXPECT_EQ(server->requestCount(), 1);
    EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psFailed}));
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.errors[0], std::make_pair(std::string("HTTP resource access error occured, "
                                                           "code = 404"),
                                               404));
    ASSERT_NE(worker.ResourceInfo(), nullptr);
    EXPECT_EQ(worker.ResourceInfo()->StatusCode(), 404);
    EXPECT_EQ(events.infoCount, 0);
}

TEST_F(WorkerHttpTest, ServerAuthenticationPasses) {
    struct Case {
        const char* name;
        std::string credentials;  // put into the URL
        bool dialog;
        int requests;
        TclProcessStatus status;
        int32_t code;
    };
    const Case cases[] = {
        // Without credentials: four sends, then the 401 itself.
        {"no credentials", "", false, 4, psFailed, 401},
        // The dialog path (no dialog here: every answer counts as cancelled) also ends in the
        // error once its passes are used up, never in reading the 401 answer.
        {"dialog", "", true, 4, psFailed, 401},
        {"credentials", "user:secret@", false, 2, psSuccess, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->resetCounts();
        Recorder events;
        const std::string url = "http://" + c.credentials +
                                "127.0.0.1:" + std::to_string(server->port()) +
                                "/f?auth=user:secret&size=700";
        TclDownLoadThreader worker(url, nullptr, false);
        Configure(worker);
        worker.SetUseInternetErrorDialog(c.dialog);
        // One request only: the download request itself.
        worker.SetDoNotGetResourceInfo(true);
        events.Attach(&worker);
        RunWorker(worker);
        EXPECT_EQ(server->requestCount(), c.requests);
        EXPECT_EQ(worker.Status(), c.status);
        EXPECT_EQ(worker.LastErrorCode(), c.code);
        if (c.status == psSuccess) {
            EXPECT_EQ(events.data, testsupport::PatternBytes(0, 700));
        } else {
            EXPECT_TRUE(events.data.empty());
        }
    }
}

TEST_F(WorkerHttpTest, ProxyAuthentication) {
    testsupport::ProxyServer proxy("puser", "ppass");
    struct Case {
        const char* name;
        TclAuthenticationType type;
        std::string user, password;
        int sends;
        TclProcessStatus status;
        int32_t code;
    };
    const Case cases[] = {
        // Basic sends the credentials up front and never answers a 407.
        {"basic without credentials", atBasic, "", "", 1, psFailed, 407},
        {"basic with credentials", atBasic, "puser", "ppass", 1, psSuccess, 0},
        {"auto-detect with credentials", atAutoDetect, "puser", "ppass", 2, psSuccess, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingConnection connection;
        Recorder events;
        TclDownLoadThreader worker(server->url("/f?size=900"), nullptr, false);
        Configure(worker);
        TclHttpProxySettings settings;
        settings.SetServer("127.0.0.1");
        settings.SetPort(proxy.port());
        settings.SetAuthenticationType(c.type);
        settings.SetUserName(c.user);
        settings.SetPassword(c.password);
        worker.SetHttpProxySettings(settings);
        worker.SetDoNotGetResourceInfo(true);
        worker.SetConnection(connection.get());
        events.Attach(&worker);
        RunWorker(worker);
        EXPECT_EQ(connection.sends, c.sends);
        EXPECT_EQ(worker.Status(), c.status);
        EXPECT_EQ(worker.LastErrorCode(), c.code);
        if (c.status == psSuccess) {
            EXPECT_EQ(events.data, testsupport::PatternBytes(0, 900));
        }
    }
}

TEST_F(WorkerHttpTest, ProxyAutoDetectEndsInTheErrorWhenItsPassesAreUsedUp) {
    // A 407 that no credentials satisfy: four passes, then the error, and nothing of the 407
    // answer is read as data.
    Recorder events;
    TclDownLoadThreader worker(server->url("/f?proxyauth=a:b"), nullptr, false);
    Configure(worker);
    TclHttpProxySettings settings;
    settings.SetAuthenticationType(atAutoDetect);
    settings.SetUserName("wrong");
    settings.SetPassword("wrong");
    worker.SetHttpProxySettings(settings);
    worker.SetDoNotGetResourceInfo(true);
    events.Attach(&worker);
    RunWorker(worker);
    EXPECT_EQ(server->requestCount(), 4);
    EXPECT_EQ(worker.Status(), psFailed);
    EXPECT_EQ(worker.LastErrorCode(), 407);
    EXPECT_TRUE(events.data.empty());
}

TEST(WorkerCertificateTest, CertificateErrorsAndTheirFlags) {
    const auto& certs = Certificates();
    struct Case {
        const char* name;
        std::string cert, key;
        int32_t code;
        TclCertificateVerifyFlags flag;
    };
    const Case cases[] = {
        {"expired", certs.expiredCert, certs.expiredKey,
         static_cast<int32_t>(ERROR_INTERNET_SEC_CERT_DATE_INVALID), cfIgnoreDateInvalid},
        {"wrong name", certs.wrongNameCert, certs.wrongNameKey,
         static_cast<int32_t>(ERROR_INTERNET_SEC_CERT_CN_INVALID), cfIgnoreCommonNameInvalid},
        {"unknown authority", certs.unknownCaCert, certs.unknownCaKey,
         static_cast<int32_t>(ERROR_INTERNET_INVALID_CA), cfIgnoreUnknownAuthority},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServerOptions options;
        options.tls = true;
        options.certFile = c.cert;
        options.keyFile = c.key;
        FaultServer tls(options);
        for (bool withFlag : {false, true}) {
            SCOPED_TRACE(withFlag ? "flag set" : "no flag");
            Recorder events;
            TclDownLoadThreader worker(tls.url("/f?size=500"), nullptr, false);
            Configure(worker);
            // Every other flag but the one that matters changes nothing.
            worker.SetCertificateFlags(
                withFlag ? c.flag : static_cast<TclCertificateVerifyFlags>(0x1F & ~c.flag));
            worker.SetDoNotGetResourceInfo(true);
            events.Attach(&worker);
            RunWorker(worker);
            if (withFlag) {
                EXPECT_EQ(worker.Status(), psSuccess);
                EXPECT_EQ(events.data, testsupport::PatternBytes(0, 500));
            } else {
                EXPECT_EQ(worker.Status(), psFailed);
                EXPECT_EQ(worker.LastErrorCode(), c.code);
            }
        }
    }
}

TEST(WorkerCertificateTest, ClientCertificateIsAskedForOnTheOwnersThread) {
    const auto& certs = Certificates();
    FaultServerOptions options;
    options.tls = true;
    options.certFile = certs.serverCert;
    options.keyFile = certs.serverKey;
    options.clientCaFile = certs.caFile;
    FaultServer tls(options);
    TclCertificate certificate(certs.clientCert, certs.clientKey);
    for (bool handled : {true, false}) {
        SCOPED_TRACE(handled ? "certificate given" : "not handled");
        Recorder events;
        TclDownLoadThreader worker(tls.url("/f?size=400"), nullptr, false);
        Configure(worker);
        worker.SetDoNotGetResourceInfo(true);
        events.Attach(&worker);
        int asked = 0;
        const DWORD owner = GetCurrentThreadId();
        worker.SetOnGetCertificate([&](TclCustomThreader*, TclCertificate*& ACertificate,
                                       TclCertificateList& AExtraCerts, bool& Handled) {
            ++asked;
            EXPECT_EQ(GetCurrentThreadId(), owner);
            EXPECT_EQ(AExtraCerts.Count(), 0);
            if (handled) ACertificate = &certificate;
            Handled = handled;
        });
        RunWorker(worker);
        EXPECT_EQ(asked, 1);
        if (handled) {
            EXPECT_EQ(worker.Status(), psSuccess);
            EXPECT_EQ(events.data, testsupport::PatternBytes(0, 400));
        } else {
            EXPECT_EQ(worker.Status(), psFailed);
            EXPECT_EQ(worker.LastErrorCode(),
                      static_cast<int32_t>(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED));
        }
    }
}

TEST_F(WorkerHttpTest, FactsFromResponseHeaders) {
    struct Case {
        const char* name;
        std::string query;
        int64_t size;
        bool randomAccess;
        bool compressed;
        std::string contentType, disposition;
    };
    const Case cases[] = {
        {"plain", "size=5000", 5000, true, false, "application/octet-stream", ""},
        {"no ranges", "size=5000&ranges=0", 5000, false, false, "application/octet-stream", ""},
        {"disposition and type",
         "size=10&ctype=text/plain&disposition=attachment;%20filename=a.txt", 10, true, false,
         "text/plain", "attachment; filename=a.txt"},
        // Without a readable date the size stands only when ranges are served.
        {"no date, ranges", "size=5000&date=garbage", 5000, true, false, "application/octet-stream",
         ""},
        {"no date, no ranges", "size=5000&date=garbage&ranges=0", 0, false, false,
         "application/octet-stream", ""},
        // The gzip body's own length is the size of what is fetched.
        {"gzip", "size=5000&gzip=1", -1, true, true, "application/octet-stream", ""},
        // 3 GiB: a length beyond 31 bits stays positive.
        {"3 GiB", "size=10&length=3221225472", 3221225472LL, true, false,
         "application/octet-stream", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder events;
        TclDownLoadThreader worker(server->url("/f?" + c.query), nullptr, true);
        Configure(worker);
        events.Attach(&worker);
        RunWorker(worker);
        ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
        EXPECT_EQ(events.infoCount, 1);
        TclResourceInfo* info = worker.ResourceInfo();
        ASSERT_NE(info, nullptr);
        if (c.size >= 0) {
            EXPECT_EQ(info->Size(), c.size);
        } else {
            EXPECT_GT(info->Size(), 0);
        }
        EXPECT_EQ(info->AllowsRandomAccess(), c.randomAccess);
        EXPECT_EQ(info->Compressed(), c.compressed);
        EXPECT_EQ(info->ContentType(), c.contentType);
        EXPECT_EQ(info->ContentDisposition(), c.disposition);
        EXPECT_EQ(info->StatusCode(), 200);
        EXPECT_EQ(info->Name(), "/f");
        ASSERT_FALSE(worker.ResponseHeader().empty());
        EXPECT_EQ(worker.ResponseHeader()[0], "HTTP/1.1 200 OK");
        // A facts worker reads no body.
        EXPECT_TRUE(events.data.empty());
    }
}

TEST_F(WorkerHttpTest, DateComesFromLastModifiedElseFromDate) {
    struct Case {
        const char* name;
        std::string query;
        std::time_t utc;
    };
    const Case cases[] = {
        {"last-modified", "lastmodified=Wed,%2021%20Oct%202015%2007:28:00%20GMT", 1445412480},
        {"date only", "date=Tue,%2015%20Nov%201994%2008:12:31%20GMT", 784887151},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TclDownLoadThreader worker(server->url("/f?" + c.query), nullptr, true);
        Configure(worker);
        RunWorker(worker);
        ASSERT_EQ(worker.Status(), psSuccess);
        EXPECT_NEAR(worker.ResourceInfo()->Date(), LocalDays(c.utc), 1e-6);
    }
}

TEST(WorkerNginxTest, FactsOfAStaticFile) {
    testsupport::TempDir root;
    testsupport::WritePatternFile(root.path() / "setup.bin", 123456);
    struct stat st {};
    ASSERT_EQ(stat((root.path() / "setup.bin").c_str(), &st), 0);
    testsupport::NginxServer nginx(root.path());
    TclDownLoadThreader worker(nginx.url("/setup.bin"), nullptr, true);
    Configure(worker);
    RunWorker(worker);
    ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
    TclResourceInfo* info = worker.ResourceInfo();
    EXPECT_EQ(info->Size(), 123456);
    EXPECT_TRUE(info->AllowsRandomAccess());
    EXPECT_FALSE(info->Compressed());
    EXPECT_NEAR(info->Date(), LocalDays(st.st_mtime), 1e-6);
}

// An address as a query value.
std::string Encoded(const std::string& AText) {
    std::string out;
    for (const unsigned char c : AText) {
        if (std::isalnum(c) || c == '/' || c == ':' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Redirects the client follows by itself, but that take a secured download to an unsecured
// server or an HTTP download to FTP, are refused with their reason, and no retry repeats them.
TEST(WorkerRedirectTest, RedirectsToAnUnsecuredServerOrToFtpAreRefused) {
    const auto& certs = Certificates();
    FaultServer plain;
    FaultServerOptions options;
    options.tls = true;
    options.certFile = certs.serverCert;
    options.keyFile = certs.serverKey;
    FaultServer secured(options);
    testsupport::TempDir root;
    testsupport::WritePatternFile(root.path() / "file.bin", 500);
    testsupport::FtpServer ftp(root.path(), "tester", "secret");
    struct Case {
        const char* Name;
        std::string URL;
        int32_t Code;
    };
    const std::string size = "size=500";
    for (const Case& c : {
             Case{"https to http", secured.url("/r?redirect=" + Encoded(plain.url("/f?" + size))),
                  static_cast<int32_t>(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR)},
             Case{"http to ftp", plain.url("/r?redirect=" + Encoded(ftp.url("/file.bin"))),
                  static_cast<int32_t>(ERROR_INTERNET_REDIRECT_SCHEME_CHANGE)},
             Case{"http to https", plain.url("/r?redirect=" + Encoded(secured.url("/f?" + size))),
                  0},
         }) {
        SCOPED_TRACE(c.Name);
        for (bool facts : {true, false}) {
            TclDownLoadThreader worker(c.URL, nullptr, facts);
            Configure(worker, 3);
            worker.SetDoNotGetResourceInfo(!facts);
            RunWorker(worker);
            EXPECT_EQ(worker.Status(), c.Code == 0 ? psSuccess : psFailed);
            EXPECT_EQ(worker.LastErrorCode(), c.Code);
        }
    }
}

}  // namespace
