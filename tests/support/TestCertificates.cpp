/*
 * Builds a throwaway set of certificates with the openssl command line: a test CA, a second
 * unrelated CA, and leaves for the server, expired, wrong-name, unknown-issuer and client cases,
 * all in one temporary folder. CertificateMaker writes ca.cnf first, then the two authorities,
 * then each leaf. Every leaf is signed through "openssl ca", which reads that configuration, its
 * index and serial files, and the issuer's key and certificate. TestCertificates stores only the
 * resulting paths, and a shared_ptr holds the folder, so copies of the object keep the files
 * alive.
 */
#include <stdexcept>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"

namespace testsupport {

namespace {

class CertificateMaker {
  public:
    // openssl ca needs an existing database file and a serial file holding a hex number. The first
    // leaf signed takes serial 1000, and openssl advances the file after each one.
    explicit CertificateMaker(std::filesystem::path dir) : dir_(std::move(dir)) {
        WriteFile(dir_ / "index.txt", "");
        WriteFile(dir_ / "serial", "1000\n");
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A self-signed certificate authority: name.pem and name.key.
    void authority(const std::string& name, const std::string& commonName) {
        // req -x509 makes a self-signed certificate directly, with no signing request. -nodes
        // leaves the key unencrypted so servers load it without a pass phrase. The two extensions
        // mark it as a CA allowed to sign certificates.
        openssl({"req",
                 "-x509",
                 "-new",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 path(name + ".key"),
                 "-out",
                 path(name + ".pem"),
                 "-days",
                 "3650",
                 "-subj",
                 "/CN=" + commonName,
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
    }

    // name.pem and name.key, signed by `issuer`, valid from `start` to `end` (YYMMDDHHMMSSZ, or
    // empty for "from now on for ten years"), with the extensions of section `extensions`.
    void leaf(const std::string& name, const std::string& commonName, const std::string& issuer,
              const std::string& extensions, const std::string& start = "",
              const std::string& end = "") {
        // The first step makes a new key and a signing request, which is left beside the key in
        // the folder.
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
                 "/CN=" + commonName});
        // -batch suppresses openssl's prompts; extensions names a section of ca.cnf such as
        // server, wrong_name or client.
        std::vector<std::string> sign{"ca",
                                      "-batch",
                                      "-notext",
                                      "-config",
                                      path("ca.cnf"),
                                      "-cert",
                                      path(issuer + ".pem"),
                                      "-keyfile",
                                      path(issuer + ".key"),
                                      "-in",
                                      path(name + ".csr"),
                                      "-out",
                                      path(name + ".pem"),
                                      "-extensions",
                                      extensions};
        // With no start date the leaf runs ten years from now. A start date also needs an end
        // date, since both are passed as they are.
        if (start.empty()) {
            sign.insert(sign.end(), {"-days", "3650"});
        } else {
            sign.insert(sign.end(), {"-startdate", start, "-enddate", end});
        }
        openssl(sign);
    }

    void writeConfig() {
        WriteFile(dir_ / "ca.cnf",
                  "[ca]\n"
                  "default_ca = test_ca\n"
                  "[test_ca]\n"
                  "database = " +
                      path("index.txt") +
                      "\n"
                      "new_certs_dir = " +
                      dir_.string() +
                      "\n"
                      "serial = " +
                      path("serial") +
                      "\n"
                      "default_md = sha256\n"
                      "policy = any_name\n"
                      "unique_subject = no\n"
                      "email_in_dn = no\n"
                      "[any_name]\n"
                      "commonName = supplied\n"
                      "[server]\n"
                      "basicConstraints = CA:FALSE\n"
                      "keyUsage = critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage = serverAuth\n"
                      "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
                      "[wrong_name]\n"
                      "basicConstraints = CA:FALSE\n"
                      "keyUsage = critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage = serverAuth\n"
                      "subjectAltName = DNS:wrong.example\n"
                      "[client]\n"
                      "basicConstraints = CA:FALSE\n"
                      "keyUsage = critical,digitalSignature\n"
                      "extendedKeyUsage = clientAuth\n");
    }

  private:
    // The program path is prepended as argv[0], so arguments[1] in the error is the subcommand,
    // such as req or ca. A non-zero exit throws with openssl's stderr.
    void openssl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), FindProgram("openssl", "openssl"));
        ProgramResult result = RunProgram(arguments);
        if (result.exitCode != 0)
            throw std::runtime_error("openssl " + arguments[1] + " failed: " + result.errors);
    }

    std::filesystem::path dir_;
};

}  // namespace

TestCertificates::TestCertificates() : dir_(std::make_shared<TempDir>()) {
    CertificateMaker maker(dir_->path());
    maker.writeConfig();
    maker.authority("ca", "Tarvel Test CA");
    maker.authority("other-ca", "Tarvel Unknown CA");
    maker.leaf("server", "127.0.0.1", "ca", "server");
    // Both dates lie in the past in YYMMDDHHMMSSZ form, so this certificate is expired when made,
    // while its name, issuer and extensions match the server certificate.
    maker.leaf("expired", "127.0.0.1", "ca", "server", "200101000000Z", "200102000000Z");
    maker.leaf("wrong-name", "wrong.example", "ca", "wrong_name");
    // Signed by other-ca, which a client trusting only caFile cannot chain to.
    maker.leaf("unknown-ca", "127.0.0.1", "other-ca", "server");
    maker.leaf("client", "Tarvel Test Client", "ca", "client");
    // caFile holds only the ca certificate, not other-ca.
    caFile = maker.path("ca.pem");
    serverCert = maker.path("server.pem");
    serverKey = maker.path("server.key");
    expiredCert = maker.path("expired.pem");
    expiredKey = maker.path("expired.key");
    wrongNameCert = maker.path("wrong-name.pem");
    wrongNameKey = maker.path("wrong-name.key");
    unknownCaCert = maker.path("unknown-ca.pem");
    unknownCaKey = maker.path("unknown-ca.key");
    clientCert = maker.path("client.pem");
    clientKey = maker.path("client.key");
}

}  // namespace testsupport
