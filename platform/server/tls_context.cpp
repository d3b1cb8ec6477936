// Loading and replacing the server's TLS context.
#include "platform/server/tls_context.hpp"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/secret_file.hpp"

namespace server
{
namespace
{

// A private key in PEM is a few KiB at most (an RSA 16384-bit key is under 13 KiB).
constexpr std::size_t c_maxKeyBytes = 64 * 1024;

// TLS 1.2: forward secrecy and AEAD only. TLS 1.3 has only such suites; OpenSSL's defaults stay.
constexpr const char* c_tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Takes the oldest error in this thread's OpenSSL queue, then empties the queue so that the rest
// are not reported for a later call.
std::string OpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
    {
        return "unknown TLS error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The first handshakes that use a certificate fill OpenSSL's cache of its extensions; two io
// threads doing so at once on a fresh context race inside libcrypto. Fill it before the
// context is shared.
void CacheCertificateExtensions(SSL_CTX* native)
{
    // Purpose -1 tests no purpose: the call only makes OpenSSL parse and cache the extensions.
    X509_check_purpose(SSL_CTX_get0_certificate(native), -1, 0);
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(native, &chain);
    for (int i = 0; i < sk_X509_num(chain); ++i)
    {
        X509_check_purpose(sk_X509_value(chain, i), -1, 0);
    }
    STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(native));
    for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i)
    {
        // The store can hold CRLs beside certificates; for those this gives null.
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i));
        if (certificate != nullptr)
        {
            X509_check_purpose(certificate, -1, 0);
        }
    }
}

[[noreturn]] void Refuse(const std::string& what, const std::string& file, const std::string& why)
{
    throw std::runtime_error(what + " " + file + ": " + why);
}

} // namespace

// m_files is declared before m_current, so Load reads the filled member, not the moved-from
// parameter. A refused file throws out of the constructor.
TlsContext::TlsContext(TlsFiles files) : m_files(std::move(files)), m_current(Load(m_files)) {}

std::shared_ptr<boost::asio::ssl::context> TlsContext::Load(const TlsFiles& files)
{
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    // OpenSslError reports the oldest entry, so errors left on this thread by earlier work must go
    // first.
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                    SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(native, c_tls12Ciphers) != 1)
    {
        throw std::runtime_error("TLS cipher list refused: " + OpenSslError());
    }
    if (SSL_CTX_use_certificate_chain_file(native, files.certificate.c_str()) != 1)
    {
        Refuse("tls-cert", files.certificate, OpenSslError());
    }
    std::string key;
    try
    {
        key = istd::ReadSecretFileWhole(files.key, "tls-key", c_maxKeyBytes);
    }
    catch (const istd::Exception& e)
    {
        // Rethrown as the type the constructor promises, which Reload's handler also catches.
        throw std::runtime_error(e.what());
    }
    // The BIO reads the bytes of the key in place, so the wipe waits until parsing is done; it
    // comes before the result is tested so that a refused key is wiped too.
    BIO* memory = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* parsed =
        memory ? PEM_read_bio_PrivateKey(memory, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(memory);
    OPENSSL_cleanse(key.data(), key.size());
    if (parsed == nullptr)
    {
        ERR_clear_error();
        Refuse("tls-key", files.key, "is not a PEM private key (or is encrypted)");
    }
    // The context takes its own reference, so ours is released at once and no throw below leaks
    // it. A key of another type than the certificate's can pass here; SSL_CTX_check_private_key
    // then finds the mismatch.
    const int used = SSL_CTX_use_PrivateKey(native, parsed);
    EVP_PKEY_free(parsed);
    if (used != 1 || SSL_CTX_check_private_key(native) != 1)
    {
        ERR_clear_error();
        Refuse("tls-key", files.key, "does not belong to the certificate of " + files.certificate);
    }
    if (!files.clientCa.empty())
    {
        if (SSL_CTX_load_verify_locations(native, files.clientCa.c_str(), nullptr) != 1)
        {
            Refuse("tls-ca", files.clientCa, OpenSslError());
        }
        // Reads only the subject names, sent to clients as a hint which certificate to offer; the
        // call above loaded the certificates used for verifying.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCa.c_str());
        if (names == nullptr)
        {
            Refuse("tls-ca", files.clientCa, "holds no CA certificate");
        }
        // The context owns the names from here on.
        SSL_CTX_set_client_CA_list(native, names);
        // Asked for, never required: a client without one, or with another CA's, is served as
        // any client is; only a verified one writes as a trusted address.
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        static constexpr unsigned char c_sessionContext[] = "talvor-platformd";
        // With client certificates asked for, OpenSSL refuses to resume a session that has no id
        // context. The size leaves out the closing null.
        SSL_CTX_set_session_id_context(native, c_sessionContext, sizeof c_sessionContext - 1);
    }
    CacheCertificateExtensions(native);
    return context;
}

// The copy made under the lock keeps the context alive for its connection after Reload has put
// another in place.
std::shared_ptr<boost::asio::ssl::context> TlsContext::Current() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

bool TlsContext::Reload()
{
    try
    {
        // Loaded before the lock is taken: Current never waits for the files to be read, and a
        // throw leaves m_current as it was.
        std::shared_ptr<boost::asio::ssl::context> loaded = Load(m_files);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_current = std::move(loaded);
        }
        istd::LogInfo("TLS certificate and key read again from " + m_files.certificate + " and " +
                      m_files.key + "; new connections use them.");
        return true;
    }
    catch (const std::exception& e)
    {
        istd::LogError(std::string("TLS certificate and key not replaced: ") + e.what() +
                       "; the ones in use stay.");
        return false;
    }
}

// Both tests are needed: OpenSSL's verify result is also X509_V_OK when the client sent no
// certificate, and one that failed verification still gets through the handshake.
bool HasVerifiedClientCertificate(SSL* ssl)
{
    return SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
}

} // namespace server
