#pragma once

#include "app/APIKeyStore.h"
#include "app/TranscriptionConfiguration.h"

namespace sorvane {

/// The application's key store: `secrets.env` in the application data folder, then the login
/// keyring (Secret Service, schema "com.talverd.Sorvane"). Made on first use (thread-safe) and
/// kept for the life of the process; the secrets-file path is fixed at that moment.
APIKeyStore& standardAPIKeyStore();

/// The services of a dictation's transcription: a CurlHTTPClient per request and the keys of
/// standardAPIKeyStore().
TranscriptionServices standardTranscriptionServices();

} // namespace sorvane
