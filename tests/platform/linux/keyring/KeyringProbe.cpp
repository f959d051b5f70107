// Test helper: runs SecretServiceKeychainStore operations in a fresh process, so that a test can
// give it a session bus of its choosing (none, one without a keyring, one that never answers).
//
//   sorvane-keyring-probe SERVICE TIMEOUT_MS OPERATION...
//
// OPERATION is load, contains, save (the key is read from standard input) or delete. One line per
// operation: "load value=present|absent", "contains yes|no", "save ok", "delete ok", or
// "<op> error kind=<unexpectedStatus|encodingFailed> status=<n> message=<text>". Never prints a key.

#include "platform/linux/keyring/SecretServiceKeychainStore.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: sorvane-keyring-probe SERVICE TIMEOUT_MS OPERATION...\n");
        return 2;
    }
    sorvane::SecretServiceKeychainStore store(argv[1], std::chrono::milliseconds(std::atol(argv[2])));
    const std::string account = "groq-api-key";
    for (int i = 3; i < argc; ++i) {
        const std::string_view op = argv[i];
        try {
            if (op == "load") {
                std::printf("load value=%s\n", store.loadAPIKey(account) ? "present" : "absent");
            } else if (op == "contains") {
                std::printf("contains %s\n", store.containsAPIKey(account) ? "yes" : "no");
            } else if (op == "save") {
                std::string key;
                char buffer[4096];
                std::size_t n = 0;
                while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
                    key.append(buffer, n);
                }
                store.saveAPIKey(key, account);
                std::printf("save ok\n");
            } else if (op == "delete") {
                store.deleteAPIKey(account);
                std::printf("delete ok\n");
            } else {
                std::fprintf(stderr, "unknown operation\n");
                return 2;
            }
        } catch (const sorvane::KeychainStoreError& e) {
            std::printf("%.*s error kind=%s status=%d message=%s\n", static_cast<int>(op.size()), op.data(),
                        e.kind() == sorvane::KeychainStoreError::Kind::unexpectedStatus ? "unexpectedStatus"
                                                                                        : "encodingFailed",
                        static_cast<int>(e.status()), e.what());
        }
        std::fflush(stdout);
    }
    return 0;
}
