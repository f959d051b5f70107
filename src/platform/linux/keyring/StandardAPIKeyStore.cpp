#include "platform/linux/keyring/StandardAPIKeyStore.h"

#include "core/net/CurlHTTPClient.h"
#include "platform/linux/keyring/SecretServiceKeychainStore.h"

namespace sorvane {

APIKeyStore& standardAPIKeyStore() {
    static SecretServiceKeychainStore keychain{std::string(APIKeyStore::keychainService)};
    static APIKeyStore store{APIKeyStore::standardSecretsFileURL(), keychain};
    return store;
}

TranscriptionServices standardTranscriptionServices() {
    return TranscriptionServices{[] { return std::make_unique<CurlHTTPClient>(); },
                                 [](const std::optional<std::string>& keyOrigin) {
                                     return standardAPIKeyStore().loadAPIKey(keyOrigin);
                                 }};
}

} // namespace sorvane
