// What the https:// transfers of this process trust (see updater_set_tls_trust): the system's
// CA certificates by default, or the application's CA file or directory, optionally public-key
// pins, and, when the application allows it, the CA that curl's usual variables name. The same
// trust is set on every transfer (a feed, a signature, a package) and holds on every hop of a
// redirect, since libcurl applies a handle's options to each connection it makes.
#pragma once

#include <curl/curl.h>

#include <string>

#include "client_error.h"

namespace updater_client {

// Checks and sets the trust for the transfers that start afterwards. `ca`: a CA file, or a
// directory of hashed CA certificates (openssl rehash), or empty for the system's. `pins`:
// empty, or "sha256//BASE64" words separated by ';'. `flags`: UPDATER_TLS_* bits. On an error
// the trust stays as it was.
Error SetTlsTrust(const std::string& ca, const std::string& pins, unsigned flags);

// Sets the trust on a transfer of `url` about to start on `curl`. A URL that is not https://
// fails here (PIN) while pins are set: a pin cannot be checked without TLS. `*described` tells
// which CA is used, for the messages of TlsFailure.
Error ApplyTlsTrust(CURL* curl, const std::string& url, std::string* described);

// The error for a transfer of `url` that libcurl ended with `code`: CERTIFICATE (the server's
// certificate is not trusted, or the CA certificates cannot be used) or PIN (its public key is
// none of the pins); ok for other codes, which are network errors.
Error TlsFailure(CURLcode code, const std::string& url, const std::string& problem,
                 const std::string& described);

}  // namespace updater_client
