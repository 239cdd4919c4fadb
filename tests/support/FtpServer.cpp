#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"

namespace testsupport {

namespace {

// vsftpd checks user names and passwords only through PAM, whose services are the files of this
// folder: each server gets a service of its own that reads a user database in its temp folder.
const std::filesystem::path kPamFolder = "/etc/pam.d";
const std::string kPamPrefix = "tarvel-test-ftp-";

// True while the process runs (a killed test program may stay a zombie for a while).
bool ProcessAlive(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (pid.empty() || !std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 3, ") Z") != 0;
}

// Services left behind by test programs that were killed before their destructors ran.
void RemoveStalePamServices() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kPamFolder, error)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(kPamPrefix, 0) != 0) continue;
        std::string owner =
            name.substr(kPamPrefix.size(), name.find('-', kPamPrefix.size()) - kPamPrefix.size());
        if (!ProcessAlive(owner)) std::filesystem::remove(entry.path(), error);
    }
}

// Anonymous sessions run as the system's "ftp" user (made by the vsftpd package): vsftpd first
// changes into that user's home, so it must be a user whose home exists.
std::string AnonymousUserName() {
    passwd* entry = getpwnam("ftp");
    if (entry == nullptr || !std::filesystem::is_directory(entry->pw_dir))
        throw std::runtime_error(
            "vsftpd's anonymous user \"ftp\" or its home is missing (reinstall vsftpd)");
    return entry->pw_name;
}

std::string CurrentUserName() {
    passwd* entry = getpwuid(geteuid());
    if (entry == nullptr) throw std::runtime_error("the current user has no name");
    return entry->pw_name;
}

}  // namespace

FtpServer::FtpServer(std::filesystem::path root, std::string user, std::string password) {
    if (geteuid() != 0)
        throw std::runtime_error(
            "FtpServer needs root: vsftpd logs users in only when it runs as root (the tests run "
            "as root in CI)");
    const std::string vsftpd = FindProgram("vsftpd", "vsftpd");
    if (user.empty() || user.find_first_of(" \t\r\n") != std::string::npos)
        throw std::runtime_error("FtpServer needs a user name without spaces");
    root = std::filesystem::absolute(root);
    const auto& dir = dir_.path();
    if (dir.string().find_first_of(" \t") != std::string::npos)
        throw std::runtime_error("the temp folder " + dir.string() +
                                 " has a space, which PAM "
                                 "cannot take in a module argument");

    // Anonymous sessions must be able to read the served folder. They are refused when their
    // root is writable for them, which it is not.
    std::filesystem::permissions(
        root,
        std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
            std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
    std::filesystem::create_directory(dir / "empty");

    // pam_userdb reads Berkeley DB files, the format of the system python's dbm.ndbm.
    ProgramResult db = RunProgram({TARVEL_PYTHON3, "-c",
                                   "import dbm.ndbm, sys\n"
                                   "with dbm.ndbm.open(sys.argv[1], 'n', 0o600) as db:\n"
                                   "    db[sys.argv[2].encode()] = sys.argv[3].encode()\n",
                                   (dir / "users").string(), user, password});
    if (db.exitCode != 0)
        throw std::runtime_error("cannot write the FTP user database: " + db.errors);

    RemoveStalePamServices();
    static std::atomic<int> serial{0};
    pamService_ = kPamPrefix + std::to_string(getpid()) + "-" + std::to_string(++serial);
    WriteFile(kPamFolder / pamService_,
              "auth required pam_userdb.so db=" + (dir / "users").string() +
                  "\n"
                  "account required pam_permit.so\n"
                  "session required pam_permit.so\n");

    try {
        const std::string localUser = CurrentUserName();
        const std::string anonymousUser = AnonymousUserName();
        auto started = StartOnFreePort("vsftpd", [&](std::uint16_t port) {
            std::string conf =
                "listen=YES\n"
                "listen_ipv6=NO\n"
                "listen_address=127.0.0.1\n"
                "listen_port=" +
                std::to_string(port) +
                "\n"
                "background=NO\n"
                // Anonymous: read-only, served from the same folder.
                "anonymous_enable=YES\n"
                "no_anon_password=YES\n"
                "anon_root=" +
                root.string() +
                "\n"
                "ftp_username=" +
                anonymousUser +
                "\n"
                "anon_upload_enable=NO\n"
                "anon_mkdir_write_enable=NO\n"
                "anon_other_write_enable=NO\n"
                // The named user: checked by our PAM service, then working with the rights of
                // the user running the tests, in `root` seen as "/".
                "local_enable=YES\n"
                "write_enable=YES\n"
                "guest_enable=YES\n"
                "guest_username=" +
                localUser +
                "\n"
                "virtual_use_local_privs=YES\n"
                "pam_service_name=" +
                pamService_ +
                "\n"
                "local_root=" +
                root.string() +
                "\n"
                "chroot_local_user=YES\n"
                "allow_writeable_chroot=YES\n"
                "local_umask=022\n"
                "pasv_enable=YES\n"
                "pasv_address=127.0.0.1\n"
                "port_enable=YES\n"
                "connect_from_port_20=NO\n"
                "delay_failed_login=0\n"
                "delay_successful_login=0\n"
                "use_localtime=NO\n"
                "seccomp_sandbox=NO\n"
                "secure_chroot_dir=" +
                (dir / "empty").string() +
                "\n"
                "xferlog_enable=YES\n"
                "log_ftp_protocol=YES\n"
                "vsftpd_log_file=" +
                (dir / "vsftpd.log").string() + "\n";
            WriteFile(dir / "vsftpd.conf", conf);
            return std::make_unique<ServerProcess>(
                "vsftpd", std::vector<std::string>{vsftpd, (dir / "vsftpd.conf").string()},
                dir / "vsftpd.out");
        });
        process_ = std::move(started.process);
        port_ = started.port;
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(kPamFolder / pamService_, ignored);
        throw;
    }
}

FtpServer::~FtpServer() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove(kPamFolder / pamService_, ignored);
}

std::uint16_t FtpServer::port() const {
    return port_;
}

std::string FtpServer::url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testsupport
