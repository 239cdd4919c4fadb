#include <cstdlib>

#include "WorkerTestUtil.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Made once, before any thread runs: the client library reads the trusted authorities from
    // SSL_CERT_FILE whenever it sets up a TLS connection.
    static testsupport::TestCertificates certificates;
    workertest::certificates = &certificates;
    setenv("SSL_CERT_FILE", certificates.caFile.c_str(), 1);
    return RUN_ALL_TESTS();
}
