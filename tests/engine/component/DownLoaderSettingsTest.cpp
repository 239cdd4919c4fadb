// The download component's settings: defaults, setters that ignore bad values, the interplay of
// LocalFolder, URL and LocalFile, the stored form of the settings, the header parsing and the
// request builder, and the services beside the download (facts only, delete, FTP listing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/clDownLoader.h"
#include "engine/component/clHttpRequest.h"
#include "platform/Registry.h"
#include "tests/engine/component/DownLoadTestUtil.h"
#include "tests/support/TestServers.h"

using namespace componenttest;

namespace {

TEST(DownLoaderSettingsTest, NewComponentHasTheDocumentedDefaults) {
    TclDownLoader downLoader;
    EXPECT_EQ(5, downLoader.TryCount());
    EXPECT_EQ(8192, downLoader.BatchSize());
    EXPECT_EQ(5000, downLoader.TimeOut());
    EXPECT_EQ(5000, downLoader.ReconnectAfter());
    EXPECT_EQ(0, downLoader.MinResourceSize());
    EXPECT_EQ(0, downLoader.MaxResourceSize());
    EXPECT_EQ(128, downLoader.DefaultChar());
    EXPECT_EQ("Mozilla/4.0 (compatible; Nimbrel Internet Suite)", downLoader.InternetAgent());
    EXPECT_FALSE(downLoader.PassiveFTPMode());
    EXPECT_FALSE(downLoader.DoNotGetResourceInfo());
    EXPECT_FALSE(downLoader.UseInternetErrorDialog());
    EXPECT_FALSE(downLoader.KeepConnection());
    EXPECT_FALSE(downLoader.UseHttpRequest());
    EXPECT_EQ(nullptr, downLoader.Connection());
    EXPECT_EQ(5, downLoader.ThreadCount());
    EXPECT_EQ(ppNormal, downLoader.Priority());
    EXPECT_EQ(0, downLoader.Port());
    EXPECT_TRUE(downLoader.AllowCompression());
    EXPECT_EQ(256, downLoader.PreviewCharCount());
    EXPECT_TRUE(downLoader.CorrectResourceTime());
    EXPECT_FALSE(downLoader.IsBusy());
    EXPECT_EQ(nullptr, downLoader.ResourceInfo());
}

TEST(DownLoaderSettingsTest, SettersIgnoreValuesOutOfRange) {
    TclDownLoader downLoader;
    downLoader.SetBatchSize(0);
    downLoader.SetTimeOut(-1);
    downLoader.SetTryCount(0);
    downLoader.SetReconnectAfter(0);
    downLoader.SetMinResourceSize(-1);
    downLoader.SetMaxResourceSize(-1);
    downLoader.SetDefaultChar(31);
    downLoader.SetThreadCount(0);
    downLoader.SetThreadCount(11);
    downLoader.SetPreviewCharCount(-1);
    EXPECT_EQ(8192, downLoader.BatchSize());
    EXPECT_EQ(5000, downLoader.TimeOut());
    EXPECT_EQ(5, downLoader.TryCount());
    EXPECT_EQ(5000, downLoader.ReconnectAfter());
    EXPECT_EQ(0, downLoader.MinResourceSize());
    EXPECT_EQ(0, downLoader.MaxResourceSize());
    EXPECT_EQ(128, downLoader.DefaultChar());
    EXPECT_EQ(5, downLoader.ThreadCount());
    EXPECT_EQ(256, downLoader.PreviewCharCount());

    downLoader.SetMinResourceSize(7);
    downLoader.SetMinResourceSize(0);
    downLoader.SetDefaultChar(32);
    downLoader.SetThreadCount(1);
    EXPECT_EQ(0, downLoader.MinResourceSize());
    EXPECT_EQ(32, downLoader.DefaultChar());
    EXPECT_EQ(1, downLoader.ThreadCount());
    downLoader.SetThreadCount(10);
    EXPECT_EQ(10, downLoader.ThreadCount());
}

struct FolderCase {
    const char* LocalFile;
    const char* Folder;
    const char* Expected;
    int ChangedEvents;
};

class DownLoaderFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DownLoaderFolderTest, LocalFolderMovesTheFileNameIntoIt) {
    const FolderCase& c = GetParam();
    TclDownLoader downLoader;
    downLoader.SetLocalFile(c.LocalFile);
    int changed = 0;
    downLoader.SetOnChanged([&](TPersistent*) { ++changed; });
    downLoader.SetLocalFolder(c.Folder);
    EXPECT_EQ(c.Expected, downLoader.LocalFile());
    EXPECT_EQ(c.ChangedEvents, changed);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DownLoaderFolderTest,
    ::testing::Values(FolderCase{"/a/setup.exe", "/tmp/x", "/tmp/x/setup.exe", 2},
                      FolderCase{"", "/tmp/x", "/tmp/x/", 2},
                      FolderCase{"/tmp/x/setup.exe", "/tmp/x/", "/tmp/x/setup.exe", 1},
                      FolderCase{"setup.exe", "/tmp/x", "/tmp/x/setup.exe", 2}));

TEST(DownLoaderSettingsTest, UrlDerivesTheLocalFileAndTheCredentials) {
    TclDownLoader downLoader;
    downLoader.SetLocalFolder("/tmp/x");
    downLoader.SetURL("http://user:secret@127.0.0.1:1/dir/setup.exe");
    EXPECT_EQ("/tmp/x/setup.exe", downLoader.LocalFile());
    EXPECT_EQ("user", downLoader.UserName());
    EXPECT_EQ("secret", downLoader.Password());

    // A query leaves the name to the server's content disposition.
    downLoader.SetURL("http://127.0.0.1:1/get?id=5");
    EXPECT_EQ("", downLoader.LocalFile());
    EXPECT_EQ("", downLoader.UserName());
    EXPECT_EQ("", downLoader.Password());
}

TEST(DownLoaderSettingsTest, ChangesWhileIdleDropTheRestoredPlan) {
    TclDownLoader downLoader;
    const auto restore = [&] {
        downLoader.ResourceState().Clear();
        downLoader.ResourceState().SetResourceSize(10);
        downLoader.ResourceState().Add()->SetBytesToProceed(10);
    };
    restore();
    downLoader.SetURL("http://127.0.0.1:1/a.bin");
    EXPECT_EQ(0, downLoader.ResourceState().Count());
    restore();
    downLoader.SetLocalFile("/tmp/a.bin");
    EXPECT_EQ(0, downLoader.ResourceState().Count());
    restore();
    downLoader.SetPort(8080);
    EXPECT_EQ(0, downLoader.ResourceState().Count());
    // Settings that do not name the resource keep it.
    restore();
    downLoader.SetThreadCount(3);
    downLoader.SetBatchSize(100);
    EXPECT_EQ(1, downLoader.ResourceState().Count());
}

TEST(DownLoaderSettingsTest, ChangesWhileBusyKeepThePlanAndOnlyNotify) {
    testsupport::FaultServer server;
    testsupport::TempDir out;
    TclDownLoader downLoader;
    downLoader.SetURL(server.url("/a.bin?stallhead=10000"));
    downLoader.SetLocalFile((out.path() / "a.bin").string());
    downLoader.ResourceState().SetResourceSize(1000);
    downLoader.ResourceState().Add()->SetBytesToProceed(1000);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    downLoader.SetURL(server.url("/other.bin"));
    downLoader.SetLocalFile((out.path() / "b.bin").string());
    EXPECT_EQ(1, downLoader.ResourceState().Count());
    EXPECT_EQ("busy changed changed", JoinEvents(recorder.Events));
    downLoader.Stop();
    ASSERT_TRUE(recorder.WaitForCompletion());
}

TEST(DownLoaderSettingsTest, ErrorListTextEndsEveryMessageWithALineBreak) {
    TclErrorList errors;
    errors.AddError("a", 1);
    errors.AddError("b", 2);
    EXPECT_EQ(2, errors.Count());
    EXPECT_EQ("a\r\nb\r\n", errors.Text());
    errors.Clear();
    EXPECT_EQ("", errors.Text());
}

TEST(DownLoaderSettingsTest, HeaderParametersAreFoundWithoutRegardToCaseAndQuotes) {
    struct Case {
        const char* Text;
        const char* Value;
    };
    const Case cases[] = {
        {"attachment; filename=setup.exe", "setup.exe"},
        {"attachment; FileName='a b.exe'; size=10", "a b.exe"},
        {"attachment; filename=\"x;y.exe\"; size=3", "x;y.exe"},
        {"attachment; filename=  plain.bin  , next", "plain.bin"},
        {"attachment", ""},
        {"attachment; filename=", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Value, TclDownLoadItem::ExtractHeaderParameter(c.Text, "filename=")) << c.Text;
}

TEST(DownLoaderSettingsTest, DispositionNamesAreReducedToOneSafeFileName) {
    struct Case {
        const char* Disposition;
        const char* Name;
    };
    const Case cases[] = {
        {"attachment; filename=setup.exe", "setup.exe"},
        {"attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"attachment; filename=\"..\\\\..\\\\win.ini\"", "win.ini"},
        {"attachment; filename=\"/abs/path.bin\"", "path.bin"},
        {"attachment; filename=\"..\"", ""},
        {"attachment; filename=\".\"", ""},
        {"attachment; filename=\"dir/\"", ""},
        {"attachment; filename=\"\"", ""},
        {"attachment; filename=\"bad\x01name\"", ""},
        {"attachment; filename=\"tab\tname\"", ""},
        {"attachment; filename=\"del\x7fname\"", ""},
        {"inline", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Name, TclDownLoadItem::SafeDispositionFileName(c.Disposition)) << c.Disposition;
}

class DownLoaderRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { SetRegistryHiveFolder(HKEY_CURRENT_USER, hive_.path().string()); }
    void TearDown() override { SetRegistryHiveFolder(HKEY_CURRENT_USER, ""); }
    testsupport::TempDir hive_;
};

TEST_F(DownLoaderRegistryTest, WrittenSettingsLoadIntoAnotherComponent) {
    TclDownLoader source;
    source.SetURL("http://127.0.0.1:1/dir/setup.exe");
    source.SetLocalFile("/tmp/out/setup.exe");
    source.SetUserName("us=er\\name");
    source.SetPassword("pass\nword\x01");
    source.SetPort(8080);
    source.SetThreadCount(7);
    source.SetKeepConnection(true);
    source.SetPriority(ppHigher);
    source.SetCertificateFlags(cfIgnoreDateInvalid | cfIgnoreWrongUsage);
    source.SetUseHttpRequest(true);
    source.SetTryCount(3);
    source.SetBatchSize(65536);
    source.SetTimeOut(60000);
    source.SetReconnectAfter(100);
    source.SetMinResourceSize(1);
    source.SetMaxResourceSize(int64_t{1} << 40);
    source.HttpProxySettings().SetServer("proxy.local");
    source.HttpProxySettings().SetPort(3128);
    source.HttpProxySettings().SetUserName("pu");
    source.HttpProxySettings().SetPassword("pp");
    source.HttpProxySettings().SetAuthenticationType(atBasic);
    source.FtpProxySettings().SetServer("ftpproxy.local");
    source.FtpProxySettings().SetProxyType(ptSite);
    source.SetProxyBypass({"localhost", "*.local"});
    source.SetInternetAgent("Agent/1.0 (test)");
    source.SetDefaultChar(u'?');
    source.SetPassiveFTPMode(true);
    source.SetDoNotGetResourceInfo(true);
    source.SetUseInternetErrorDialog(true);
    source.SetAllowCompression(false);
    source.SetLocalFolder("/tmp/out");
    source.SetPreviewCharCount(0);
    source.SetCorrectResourceTime(false);
    source.WriteRegistry("Software\\Tarvel\\Test");

    TclDownLoader target;
    int changed = 0;
    target.SetOnChanged([&](TPersistent*) { ++changed; });
    target.ReadRegistry("Software\\Tarvel\\Test");

    EXPECT_EQ(1, changed);
    EXPECT_EQ(source.SaveProperties(), target.SaveProperties());
    EXPECT_EQ("http://127.0.0.1:1/dir/setup.exe", target.URL());
    EXPECT_EQ("/tmp/out/setup.exe", target.LocalFile());
    EXPECT_EQ("us=er\\name", target.UserName());
    EXPECT_EQ("pass\nword\x01", target.Password());
    EXPECT_EQ(7, target.ThreadCount());
    EXPECT_EQ(ppHigher, target.Priority());
    EXPECT_EQ(cfIgnoreDateInvalid | cfIgnoreWrongUsage, target.CertificateFlags());
    EXPECT_EQ(int64_t{1} << 40, target.MaxResourceSize());
    EXPECT_EQ("proxy.local", target.HttpProxySettings().Server());
    EXPECT_EQ(atBasic, target.HttpProxySettings().AuthenticationType());
    EXPECT_EQ(ptSite, target.FtpProxySettings().ProxyType());
    EXPECT_EQ((std::vector<std::string>{"localhost", "*.local"}), target.ProxyBypass());
    EXPECT_EQ(u'?', target.DefaultChar());
    EXPECT_FALSE(target.AllowCompression());
    EXPECT_EQ("/tmp/out", target.LocalFolder());
    EXPECT_EQ(0, target.PreviewCharCount());
    EXPECT_FALSE(target.CorrectResourceTime());
    EXPECT_FALSE(target.Loading());
}

TEST_F(DownLoaderRegistryTest, MissingOrBrokenStoredSettingsChangeNothing) {
    TclDownLoader downLoader;
    downLoader.SetURL("http://127.0.0.1:1/a.bin");
    const std::string before = downLoader.SaveProperties();
    downLoader.ReadRegistry("Software\\Tarvel\\Missing");
    EXPECT_EQ(before, downLoader.SaveProperties());

    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\Tarvel\\Broken", true));
    const std::string junk = "this is not a stored component";
    registry.WriteBinaryData("Data", std::vector<uint8_t>(junk.begin(), junk.end()));
    downLoader.ReadRegistry("Software\\Tarvel\\Broken");
    EXPECT_EQ(before, downLoader.SaveProperties());
    EXPECT_FALSE(downLoader.Loading());

    // A bad value skips only its own property.
    downLoader.LoadProperties("object TclDownLoader\nThreadCount=many\nTryCount=2\nend\n");
    EXPECT_EQ(5, downLoader.ThreadCount());
    EXPECT_EQ(2, downLoader.TryCount());
}

TEST(DownLoaderRequestTest, BuilderHeadersAndQueryReachTheServerAndItsDestructionIsNoticed) {
    testsupport::FaultServer server;
    testsupport::TempDir out;
    auto request = std::make_unique<TclHttpRequest>();
    request->AddHeader("X-Test", "present");
    request->SetRequestSource({"size=300&ctype=text/plain"});
    TclDownLoader downLoader;
    downLoader.SetURL(server.url("/req"));
    downLoader.SetLocalFile((out.path() / "req.bin").string());
    downLoader.SetHttpRequest(request.get());
    downLoader.SetUseHttpRequest(true);
    downLoader.Start(false);

    ASSERT_GE(server.requestCount(), 2);
    for (int i = 0; i < server.requestCount(); ++i) {
        const std::string head = server.requestHead(i);
        EXPECT_NE(std::string::npos, head.find("GET /req?size=300&ctype=text/plain HTTP/1.1"))
            << head;
        EXPECT_NE(std::string::npos, head.find("\r\nX-Test: present\r\n")) << head;
    }
    EXPECT_EQ(300, FileSizeOf((out.path() / "req.bin").string()));
    EXPECT_EQ(testsupport::Sha256Hex(testsupport::PatternBytes(0, 300)),
              testsupport::Sha256Hex(testsupport::ReadFile((out.path() / "req.bin").string())));

    request.reset();
    EXPECT_EQ(nullptr, downLoader.HttpRequest());
}

TEST(DownLoaderSettingsTest, TheSharedConnectionIsWatchedForItsDestruction) {
    TclDownLoader downLoader;
    auto connection = std::make_unique<TclInternetConnection>();
    downLoader.SetConnection(connection.get());
    ASSERT_EQ(connection.get(), downLoader.Connection());
    connection.reset();
    EXPECT_EQ(nullptr, downLoader.Connection());
    // A connection replaced before it goes tells nobody; one that outlives its control neither.
    auto first = std::make_unique<TclInternetConnection>();
    auto second = std::make_unique<TclInternetConnection>();
    {
        TclDownLoader shortLived;
        shortLived.SetConnection(first.get());
        shortLived.SetConnection(second.get());
        first.reset();
        EXPECT_EQ(second.get(), shortLived.Connection());
    }
    second.reset();  // must not reach the control that is gone
}

TEST(DownLoaderServicesTest, ResourceInfoIsFetchedOnceAndThenServedFromTheCopy) {
    testsupport::FaultServer server;
    TclDownLoader downLoader;
    downLoader.SetURL(server.url("/info.bin?size=4321"));
    int infoEvents = 0;
    downLoader.SetOnGetResourceInfo([&](TPersistent*, TclResourceInfo*) { ++infoEvents; });
    TclResourceInfo* info = downLoader.GetResourceInfo(false);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(4321, info->Size());
    EXPECT_EQ(1, infoEvents);
    EXPECT_EQ(1, server.requestCount());
    EXPECT_EQ(psSuccess, downLoader.ResourceState().LastStatus());

    EXPECT_EQ(info, downLoader.GetResourceInfo(false));
    EXPECT_EQ(2, infoEvents);
    EXPECT_EQ(1, server.requestCount());
}

class DownLoaderFtpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the FTP server logs users in only when run as root";
        testsupport::WritePatternFile(root_.path() / "remote.bin", 70000);
        testsupport::WriteFile(root_.path() / "notes.txt", "hello");
        std::filesystem::create_directory(root_.path() / "sub");
        server_ = std::make_unique<testsupport::FtpServer>(root_.path(), "user", "password");
    }
    testsupport::TempDir root_;
    testsupport::TempDir out_;
    std::unique_ptr<testsupport::FtpServer> server_;
};

TEST_F(DownLoaderFtpTest, DownloadsListsAndDeletes) {
    TclDownLoader downLoader;
    downLoader.SetPassiveFTPMode(true);
    downLoader.SetURL(server_->url("/remote.bin"));
    downLoader.SetUserName("user");
    downLoader.SetPassword("password");
    downLoader.SetLocalFile((out_.path() / "remote.bin").string());
    TclEventRecorder recorder(downLoader);
    downLoader.Start(false);
    EXPECT_EQ(0, downLoader.Errors().Count()) << downLoader.Errors().Text();
    EXPECT_EQ(0, recorder.PatternMismatches);
    EXPECT_EQ(testsupport::Sha256Hex(testsupport::PatternBytes(0, 70000)),
              testsupport::Sha256Hex(testsupport::ReadFile((out_.path() / "remote.bin").string())));

    std::vector<std::string> names;
    downLoader.GetFtpDirList(server_->url("/*"), "user", "password", names, false);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"notes.txt", "remote.bin", "sub"}), names);
    std::vector<std::string> details;
    downLoader.GetFtpDirList(server_->url("/*"), "user", "password", details, true);
    ASSERT_EQ(3u, details.size());
    bool sawDir = false;
    for (const std::string& line : details) {
        if (line.find("sub") != std::string::npos) {
            sawDir = true;
            EXPECT_NE(std::string::npos, line.find("<DIR>")) << line;
        }
        if (line.find("remote.bin") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find(" 70000 ")) << line;
        }
    }
    EXPECT_TRUE(sawDir);

    downLoader.DeleteRemoteFile();
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "remote.bin"));
    downLoader.SetTryCount(1);
    try {
        downLoader.DeleteRemoteFile();
        ADD_FAILURE() << "deleting a missing file must raise";
    } catch (const EclInternetError& e) {
        EXPECT_NE(0, e.ErrorCode());
    }
}

}  // namespace

namespace {

TEST(DownLoaderServicesTest, CookiesGoThroughTheSystemStore) {
    TclDownLoader downLoader;
    const std::string url = "http://127.0.0.1:9/cookies/";
    downLoader.SetCookie(url, "alpha", "1");
    downLoader.SetCookie(url, "beta", "two");
    std::vector<std::string> list{"kept"};
    downLoader.GetAllCookies(url, list);
    std::sort(list.begin() + 1, list.end());
    EXPECT_EQ((std::vector<std::string>{"kept", "alpha=1", "beta=two"}), list);
    EXPECT_EQ("two", downLoader.GetCookie(url, "BETA"));
    EXPECT_EQ("", downLoader.GetCookie(url, "gamma"));

    std::vector<std::string> none;
    EXPECT_THROW(downLoader.GetAllCookies("http://127.0.0.1:9/nothing-here/", none),
                 EclInternetError);
}

}  // namespace

namespace {

TEST(DownLoaderSettingsTest, BusyChangesAreReportedOnlyAtTheTransitions) {
    TclDownLoader downLoader;
    std::vector<bool> changes;
    downLoader.SetOnIsBusyChanged([&](TPersistent*) { changes.push_back(downLoader.IsBusy()); });
    downLoader.BeginBusy();
    downLoader.BeginBusy();
    downLoader.EndBusy();
    EXPECT_TRUE(downLoader.IsBusy());
    downLoader.EndBusy();
    downLoader.EndBusy();  // never below idle, and no event for it
    EXPECT_FALSE(downLoader.IsBusy());
    EXPECT_EQ((std::vector<bool>{true, false}), changes);
}

}  // namespace
