/*
 * Connects the process-wide key store and HTTP connection to the service bundles that
 * transcription and chat cleanup take. Both are function-local statics built on first use, and the
 * bundles reach them through lambdas, so building a bundle reads no key.
 */
#include "platform/linux/keyring/StandardAPIKeyStore.h"

#include "app/GroqConfiguration.h"
#include "core/net/CurlHTTPClient.h"
#include "platform/linux/keyring/SecretServiceKeychainStore.h"

namespace sorvane {

APIKeyStore& standardAPIKeyStore() {
    // Constructed before the store that is built on it, and therefore destroyed after it: statics
    // go in reverse order.
    static SecretServiceKeychainStore keychain{std::string(APIKeyStore::keychainService)};
    static APIKeyStore store{APIKeyStore::standardSecretsFileURL(), keychain};
    return store;
}

std::shared_ptr<CurlConnection> standardTranscriptionConnection() {
    // Never destroyed: a request may still run on a worker while the process exits.
    static const auto* connection = new std::shared_ptr<CurlConnection>(std::make_shared<CurlConnection>());
    return *connection;
}

TranscriptionServices standardTranscriptionServices() {
    return TranscriptionServices{[] {
                                     return std::make_unique<CurlHTTPClient>(
                                         CurlHTTPClient::defaultTimeLimit,
                                         CurlHTTPClient::defaultMaxResponseBytes,
                                         standardTranscriptionConnection());
                                 },
                                 [](const std::optional<std::string>& keyOrigin) {
                                     return standardAPIKeyStore().loadAPIKey(keyOrigin);
                                 }};
}

ProcessingSteps::ChatCleanupServices standardChatCleanupServices(const Settings& settings) {
    ProcessingSteps::ChatCleanupServices services;
    // Unlike transcription, each client here gets the caller's time limit and is not handed the
    // kept connection.
    services.makeHTTPClient = [](std::chrono::milliseconds timeLimit) {
        return std::make_unique<CurlHTTPClient>(timeLimit);
    };
    services.loadGroqAPIKey = [] { return standardAPIKeyStore().loadAPIKey(std::nullopt); };
    // Only GroqConfigurationError becomes an empty URL; the services are still returned then, and
    // any other exception reaches the caller.
    try {
        services.groqBaseURL = GroqConfiguration::apiBaseURL(settings);
    } catch (const GroqConfigurationError&) {
        services.groqBaseURL.clear();
    }
    return services;
}

} // namespace sorvane
