// The server's TLS settings: certificate chain, private key and the CA whose client
// certificates count as trusted, held so that SIGHUP can replace them while connections use
// the old ones.
//
// TLS 1.2 and 1.3 only; TLS 1.2 with forward-secret AEAD ciphers only (ECDHE with AES-GCM or
// ChaCha20-Poly1305), no compression, no renegotiation. The key file is read by the secret-file
// rules (istd::ReadSecretFileWhole). Thread-safe: Current from any thread, Reload from the main
// thread.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "platform/server/registry_server.hpp"

namespace server
{

class TlsContext
{
public:
    // Reads the files; throws std::runtime_error naming the file and what is wrong with it
    // (never the key's content), or a certificate that does not match the key.
    explicit TlsContext(TlsFiles files);

    // The context new connections use; each connection keeps the one it started with.
    std::shared_ptr<boost::asio::ssl::context> Current() const;
    // Reads the files again. A pair that is refused keeps the one in use; the log says which.
    // True when the new one is in use.
    bool Reload();
    bool AsksClientCertificates() const { return !m_files.clientCa.empty(); }

private:
    static std::shared_ptr<boost::asio::ssl::context> Load(const TlsFiles& files);

    TlsFiles m_files;
    mutable std::mutex m_mutex;
    std::shared_ptr<boost::asio::ssl::context> m_current;
};

// True when the TLS connection behind SSL presented a client certificate that the context's CA
// verified.
bool HasVerifiedClientCertificate(SSL* ssl);

} // namespace server
