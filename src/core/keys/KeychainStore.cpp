/*
 * Builds the keyring errors: the private constructor is reached through two factories, which fix
 * the kind and the message together.
 */
#include "core/keys/KeychainStore.h"

namespace sorvane {

namespace {

// Status 5 with detail "locked" gives "login keyring error (status 5): locked"; an empty detail
// drops the colon too.
std::string unexpectedStatusMessage(std::int32_t status, const std::string& detail) {
    std::string message = "login keyring error (status " + std::to_string(status) + ")";
    if (!detail.empty()) {
        message += ": " + detail;
    }
    return message;
}

} // namespace

KeychainStoreError::KeychainStoreError(Kind kind, std::int32_t status, const std::string& message)
    : std::runtime_error(message), kind_(kind), status_(status) {}

KeychainStoreError KeychainStoreError::unexpectedStatus(std::int32_t status, const std::string& detail) {
    return KeychainStoreError(Kind::unexpectedStatus, status, unexpectedStatusMessage(status, detail));
}

// The status is always 0 here, so two such errors compare equal.
KeychainStoreError KeychainStoreError::encodingFailed() {
    return KeychainStoreError(
        Kind::encodingFailed, 0,
        "login keyring error: the API key is not valid UTF-8, or the keyring returned no data");
}

} // namespace sorvane
