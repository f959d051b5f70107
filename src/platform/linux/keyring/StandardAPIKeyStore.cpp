#include "platform/linux/keyring/StandardAPIKeyStore.h"

#include "platform/linux/keyring/SecretServiceKeychainStore.h"

namespace sorvane {

APIKeyStore& standardAPIKeyStore() {
    static SecretServiceKeychainStore keychain{std::string(APIKeyStore::keychainService)};
    static APIKeyStore store{APIKeyStore::standardSecretsFileURL(), keychain};
    return store;
}

} // namespace sorvane
