#pragma once

#include "app/APIKeyStore.h"
#include "app/ProcessingSteps.h"
#include "app/TranscriptionConfiguration.h"
#include "app/platform/Settings.h"
#include "core/net/CurlConnection.h"

#include <memory>

namespace sorvane {

/// The application's key store: `secrets.env` in the application data folder, then the login
/// keyring (Secret Service, schema "com.talverd.Sorvane"). Made on first use (thread-safe) and
/// kept for the life of the process; the secrets-file path is fixed at that moment.
APIKeyStore& standardAPIKeyStore();

/// The connection kept for transcriptions (CurlConnection, closed after 60 s idle), shared by
/// every dictation of the process.
std::shared_ptr<CurlConnection> standardTranscriptionConnection();

/// The services of a dictation's transcription: a CurlHTTPClient per request on the kept
/// connection, and the keys of standardAPIKeyStore().
TranscriptionServices standardTranscriptionServices();

/// The services of a profile's chat cleanup: a CurlHTTPClient per request, the Groq service's key
/// of standardAPIKeyStore(), and the Groq API base URL of the settings (empty when the setting
/// cannot be used: the chat then fails and the rule-based text is used).
ProcessingSteps::ChatCleanupServices standardChatCleanupServices(const Settings& settings);

} // namespace sorvane
