/*
 * Makes OpenSSL, not curl, check the server certificate of a libcurl transfer, and turns each
 * failed check into a WinInet error. ConfigureTls switches curl's own checks off and registers
 * SslContextCallback. That callback stores a reference to the shared verify state in the OpenSSL
 * context, loads the default trust paths, binds the expected host name or address, and installs
 * the verify and client-certificate callbacks. During the handshake VerifyCallback records the
 * first failure that the ignore flags do not cover, and ClientCertificateCallback notes that the
 * server asked for a certificate. After a failed transfer, TlsFailureCode reads that state to
 * choose the error.
 */
#include "TlsVerify.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace inetclient {

namespace {

// Runs when the OpenSSL context is freed and drops the reference that SslContextCallback stored in
// the slot.
void FreeStateSlot(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<TlsVerifyState>*>(pointer);
}

// The slot of an OpenSSL context that carries the request's verify state. Connections outlive
// the request that opened them, so the context holds its own reference to the state.
int StateIndex() {
    // The index is allocated once, on the first call, so the setter and both readers use the same
    // slot.
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeStateSlot);
    return index;
}

// The error a failure is reported with, and the SECURITY_FLAG_IGNORE_* bit that lets it pass.
struct Classification {
    DWORD error;
    DWORD ignoreFlag;  // 0: cannot be ignored
};

// Problems fetching or dating a CRL share the revocation flag with a revoked certificate. Example:
// X509_V_ERR_HOSTNAME_MISMATCH yields ERROR_INTERNET_SEC_CERT_CN_INVALID, which
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID lets pass.
Classification Classify(int opensslError) {
    switch (opensslError) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return {ERROR_INTERNET_SEC_CERT_DATE_INVALID, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID};
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return {ERROR_INTERNET_SEC_CERT_CN_INVALID, SECURITY_FLAG_IGNORE_CERT_CN_INVALID};
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return {ERROR_INTERNET_INVALID_CA, SECURITY_FLAG_IGNORE_UNKNOWN_CA};
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
            return {ERROR_INTERNET_SEC_INVALID_CERT, SECURITY_FLAG_IGNORE_WRONG_USAGE};
        case X509_V_ERR_CERT_REVOKED:
            return {ERROR_INTERNET_SEC_CERT_REVOKED, SECURITY_FLAG_IGNORE_REVOCATION};
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
            return {ERROR_INTERNET_SEC_CERT_NO_REV, SECURITY_FLAG_IGNORE_REVOCATION};
        default:
            return {ERROR_INTERNET_SEC_INVALID_CERT, 0};
    }
}

// Null when no SSL object is attached to the store context or its context has no state.
TlsVerifyState* StateOf(X509_STORE_CTX* storeContext) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return nullptr;
    auto* slot = static_cast<std::shared_ptr<TlsVerifyState>*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), StateIndex()));
    return slot != nullptr ? slot->get() : nullptr;
}

// Returning 1 overrides the failed check and continues the handshake; 0 aborts it. Because error
// is set only while it is 0, a later failure never replaces the first one recorded.
int VerifyCallback(int preverified, X509_STORE_CTX* storeContext) {
    if (preverified == 1) return 1;
    TlsVerifyState* state = StateOf(storeContext);
    // Without a state no flag can allow the failure.
    if (state == nullptr) return 0;
    const Classification found = Classify(X509_STORE_CTX_get_error(storeContext));
    if (found.ignoreFlag != 0 && (state->ignoreFlags & found.ignoreFlag) != 0) return 1;
    if (state->error == 0) state->error = found.error;
    return 0;
}

int ClientCertificateCallback(SSL* ssl, X509**, EVP_PKEY**) {
    auto* slot = static_cast<std::shared_ptr<TlsVerifyState>*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), StateIndex()));
    // TlsFailureCode turns this into ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED when the request has
    // no certificate.
    if (slot != nullptr) (*slot)->certificateRequested = true;
    return 0;  // no certificate: the handshake goes on without one
}

CURLcode SslContextCallback(CURL*, void* sslContext, void* userData) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    auto* state = static_cast<std::shared_ptr<TlsVerifyState>*>(userData);
    // A heap copy of the shared pointer keeps the state alive as long as the context;
    // FreeStateSlot deletes it.
    SSL_CTX_set_ex_data(context, StateIndex(), new std::shared_ptr<TlsVerifyState>(*state));
    // The system's trusted authorities (SSL_CERT_FILE / SSL_CERT_DIR may name others).
    SSL_CTX_set_default_verify_paths(context);
    X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(context);
    const std::string& host = (*state)->host;
    // Sized for an IPv6 address; the parsed bytes are only a test for an address literal and are
    // not used.
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 ||
        inet_pton(AF_INET6, host.c_str(), address) == 1) {
        // An address literal is matched against the certificate's IP entries, not its names.
        X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str());
    } else {
        // Partial-label wildcards such as "w*" are refused.
        X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size());
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &VerifyCallback);
    SSL_CTX_set_client_cert_cb(context, &ClientCertificateCallback);
    return CURLE_OK;
}

}  // namespace

void ConfigureTls(CURL* easy, std::shared_ptr<TlsVerifyState>* state,
                  const ClientCertificate& clientCertificate) {
    // curl's own checks are off: the verify callback above does them, so that each failure can
    // be told apart and ignored on its own.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // With both cleared, curl loads no bundle of its own, and trust comes from the default paths
    // set in the context callback.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SslContextCallback);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, state);
    if ((*state)->ignoreFlags != 0) {
        // A connection accepted despite a certificate failure serves this request only: it must
        // never be reused by a request that does not ignore that failure.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        // Also stops a later handshake from resuming a session that was accepted despite the
        // failure.
        curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (!clientCertificate.certificateFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSLCERT, clientCertificate.certificateFile.c_str());
        curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(easy, CURLOPT_SSLKEY, clientCertificate.privateKeyFile.c_str());
        curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    }
}

// A recorded certificate failure comes first. Next comes an unanswered client-certificate request.
// Anything else is a generic channel error.
DWORD TlsFailureCode(const TlsVerifyState& state, bool hasClientCertificate) {
    if (state.error != 0) return state.error;
    if (state.certificateRequested && !hasClientCertificate) {
        return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
    }
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
}

}  // namespace inetclient
