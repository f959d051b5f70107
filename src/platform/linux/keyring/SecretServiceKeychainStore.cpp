#include "platform/linux/keyring/SecretServiceKeychainStore.h"

#include "core/util/Text.h"

// For secret_service_search_for_dbus_paths(): finds items by path without building an item
// object for each (GIO leaks a few bytes per such object). Part of libsecret since 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <algorithm>
#include <libsecret/secret.h>
#include <mutex>
#include <utility>

namespace sorvane {

namespace {

// RAII owners of the GLib objects used here. The GLib cast macros (G_OBJECT, ...) are C-style
// casts, so the pointers are converted with static_cast instead.
struct ErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(void* object) const noexcept { g_object_unref(object); }
};
template <class T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct MainContextUnref {
    void operator()(GMainContext* context) const noexcept { g_main_context_unref(context); }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

struct SourceDestroy {
    void operator()(GSource* source) const noexcept {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

struct HashTableUnref {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct StringVectorFree {
    void operator()(gchar** strings) const noexcept { g_strfreev(strings); }
};
using StringVectorPtr = std::unique_ptr<gchar*, StringVectorFree>;

/// Makes `context` the thread-default main context for the scope, so that libsecret and GDBus
/// deliver their asynchronous results to it.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

private:
    GMainContext* context_;
};

/// The result of one asynchronous call. Shared with the callback, so that a callback that comes
/// after the caller has given up still writes into live memory.
struct PendingCall {
    ObjectPtr<GAsyncResult> result;
};

void onCallReady(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::shared_ptr<PendingCall>> call(
        static_cast<std::shared_ptr<PendingCall>*>(data));
    (*call)->result.reset(static_cast<GAsyncResult*>(g_object_ref(result)));
}

gboolean onTimerExpired(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// After a time-out the call is cancelled and given this long to wind down.
constexpr std::chrono::milliseconds cancellationGrace{500};

} // namespace

struct SecretServiceKeychainStore::Impl {
    std::string service;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds promptTimeout;
    SecretSchema schema{};
    // Calls that cannot prompt run on `context`, one at a time under `mutex`. An unlock prompt
    // runs on a context of its own under `promptMutex`, so that while it waits for the user the
    // other calls (such as a presence test from the main thread) are not held up.
    MainContextPtr context{g_main_context_new()};
    std::mutex mutex;
    MainContextPtr promptContext{g_main_context_new()};
    std::mutex promptMutex;

    Impl(std::string serviceName, std::chrono::milliseconds limit, std::chrono::milliseconds promptLimit)
        : service(std::move(serviceName)), timeout(limit), promptTimeout(promptLimit) {
        schema.name = service.c_str();
        schema.flags = SECRET_SCHEMA_NONE; // items carry xdg:schema = service, and lookups match it
        schema.attributes[0].name = "account";
        schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        schema.attributes[1].name = nullptr;
    }

    /// What a time-out means, for its message.
    enum class Wait { serviceAnswer, unlockPrompt };

    struct Outcome {
        ObjectPtr<GAsyncResult> result;
        bool timedOut = false;
    };

    /// Runs `loop` until the call has its result or `limit` has passed.
    static bool iterateUntilDone(GMainContext* loop, const PendingCall& call,
                                 std::chrono::milliseconds limit) {
        bool expired = false;
        const SourcePtr timer(g_timeout_source_new(static_cast<guint>(limit.count())));
        g_source_set_callback(timer.get(), onTimerExpired, &expired, nullptr);
        g_source_attach(timer.get(), loop);
        while (!call.result && !expired) {
            g_main_context_iteration(loop, TRUE);
        }
        return call.result != nullptr;
    }

    /// Starts one asynchronous libsecret call with `start(cancellable, callback, userData)` and
    /// waits for it, at most `timeout`. The caller holds `mutex`.
    template <class Start> Outcome run(const char* operation, Start&& start) {
        return runUntil(operation, std::chrono::steady_clock::now() + timeout, std::forward<Start>(start));
    }

    /// The same with a deadline shared by several calls of one operation.
    template <class Start>
    Outcome runUntil(const char* operation, std::chrono::steady_clock::time_point deadline, Start&& start) {
        const ThreadDefaultContext scope(context.get());
        const ObjectPtr<GCancellable> cancellable(g_cancellable_new());
        auto call = std::make_shared<PendingCall>();
        start(cancellable.get(), onCallReady, new std::shared_ptr<PendingCall>(call));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (iterateUntilDone(context.get(), *call, std::max(left, std::chrono::milliseconds(0)))) {
            return {std::move(call->result), false};
        }
        g_cancellable_cancel(cancellable.get());
        // A result that still arrives within the grace is used: the call may have succeeded just
        // as the time ran out. Otherwise the call is abandoned; its callback finds `call` alive.
        if (iterateUntilDone(context.get(), *call, cancellationGrace)) {
            return {std::move(call->result), true};
        }
        throw timedOut(Wait::serviceAnswer, operation);
    }

    KeychainStoreError timedOut(Wait wait, const char* operation) const {
        if (wait == Wait::unlockPrompt) {
            return KeychainStoreError::unexpectedStatus(
                G_IO_ERROR_TIMED_OUT,
                text::format("the login keyring was not unlocked within %.0f s while %s (its unlock "
                             "prompt is still open and can be answered)",
                             static_cast<double>(promptTimeout.count()) / 1000.0, operation));
        }
        return KeychainStoreError::unexpectedStatus(
            G_IO_ERROR_TIMED_OUT,
            text::format(
                "the Secret Service did not answer within %.1f s while %s (is the login keyring locked "
                "and waiting for a password, or is no keyring service running?)",
                static_cast<double>(timeout.count()) / 1000.0, operation));
    }

    /// Turns the error of a finished call into the exception to throw.
    KeychainStoreError failure(ErrorPtr error, const Outcome& outcome, const char* operation) const {
        if (outcome.timedOut && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            return timedOut(Wait::serviceAnswer, operation);
        }
        g_dbus_error_strip_remote_error(error.get());
        return KeychainStoreError::unexpectedStatus(
            static_cast<std::int32_t>(error->code),
            std::string("Secret Service, ") + operation + ": " +
                (error->message != nullptr ? error->message : "unknown error"));
    }

    static void requireUTF8Account(const std::string& account) {
        // libsecret rejects attribute values that are not UTF-8 with a critical warning only.
        if (!text::isValidUTF8(account)) {
            throw KeychainStoreError::encodingFailed();
        }
    }

    /// The shared connection to the Secret Service. The caller holds `mutex`.
    ObjectPtr<SecretService> connect(const char* operation, std::chrono::steady_clock::time_point deadline) {
        Outcome connected = runUntil(
            operation, deadline, [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                secret_service_get(SECRET_SERVICE_NONE, cancellable, callback, data);
            });
        GError* raw = nullptr;
        ObjectPtr<SecretService> connection(secret_service_get_finish(connected.result.get(), &raw));
        if (ErrorPtr error{raw}) {
            throw failure(std::move(error), connected, operation);
        }
        return connection;
    }

    struct ItemPaths {
        StringVectorPtr unlocked;
        StringVectorPtr locked;
    };

    /// The paths of the account's items, unlocked and locked, in every collection. Nothing is
    /// unlocked and no secret is read. The caller holds `mutex`.
    ItemPaths search(SecretService* connection, const std::string& account, const char* operation,
                     std::chrono::steady_clock::time_point deadline) {
        const HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                            const_cast<char*>(account.c_str()));
        Outcome searched = runUntil(
            operation, deadline, [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                secret_service_search_for_dbus_paths(connection, &schema, attributes.get(), cancellable,
                                                     callback, data);
            });
        GError* raw = nullptr;
        gchar** unlockedPaths = nullptr;
        gchar** lockedPaths = nullptr;
        secret_service_search_for_dbus_paths_finish(connection, searched.result.get(), &unlockedPaths,
                                                    &lockedPaths, &raw);
        ItemPaths paths{StringVectorPtr(unlockedPaths), StringVectorPtr(lockedPaths)};
        if (ErrorPtr error{raw}) {
            throw failure(std::move(error), searched, operation);
        }
        return paths;
    }

    /// The secret of an unlocked item as UTF-8 text; nullopt when the item is locked (again) or its
    /// bytes are not UTF-8. The caller holds `mutex`.
    std::optional<std::string> readSecret(SecretService* connection, const char* itemPath,
                                          const char* operation) {
        Outcome read =
            run(operation, [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                secret_service_get_secret_for_dbus_path(connection, itemPath, cancellable, callback, data);
            });
        GError* raw = nullptr;
        const SecretValuePtr value(
            secret_service_get_secret_for_dbus_path_finish(connection, read.result.get(), &raw));
        if (ErrorPtr error{raw}) {
            throw failure(std::move(error), read, operation);
        }
        if (!value) {
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        const std::string_view secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
        if (!text::isValidUTF8(secret)) {
            return std::nullopt;
        }
        return std::string(secret);
    }

    /// An unlock whose prompt is (or was) on screen, kept until its answer has been read.
    struct OpenUnlock {
        std::shared_ptr<PendingCall> call;
        ObjectPtr<SecretService> connection;
    };
    std::optional<OpenUnlock> openUnlock; // guarded by promptMutex

    /// Asks the Secret Service to unlock the item; it shows its unlock prompt, and this waits for
    /// the user's answer for up to `promptTimeout`. False when the user dismissed the prompt. Takes
    /// `promptMutex` (one prompt at a time); the caller must not hold `mutex`.
    bool unlock(SecretService* connection, const char* itemPath, const char* operation) {
        const std::lock_guard lock(promptMutex);
        const ThreadDefaultContext scope(promptContext.get());
        if (!openUnlock) {
            OpenUnlock started{
                std::make_shared<PendingCall>(),
                ObjectPtr<SecretService>(static_cast<SecretService*>(g_object_ref(connection)))};
            const gchar* paths[] = {itemPath, nullptr};
            secret_service_unlock_dbus_paths(connection, paths, nullptr, onCallReady,
                                             new std::shared_ptr<PendingCall>(started.call));
            openUnlock = std::move(started);
        }
        // Otherwise the prompt of an earlier lookup that stopped waiting is still open: this one
        // waits for that prompt instead of stacking a second one behind it.
        if (!iterateUntilDone(promptContext.get(), *openUnlock->call, promptTimeout)) {
            // The prompt is left open, deliberately not cancelled: cancelling makes libsecret
            // withdraw it (Prompt.Dismiss), which makes gnome-keyring 42 abort, and the user's
            // keyring would come back locked. The user can still answer it; the next lookup
            // waits for it.
            throw timedOut(Wait::unlockPrompt, operation);
        }
        const OpenUnlock finished = std::move(*openUnlock);
        openUnlock.reset();
        GError* raw = nullptr;
        gchar** unlockedPaths = nullptr;
        const gint count = secret_service_unlock_dbus_paths_finish(
            finished.connection.get(), finished.call->result.get(), &unlockedPaths, &raw);
        const StringVectorPtr paths(unlockedPaths);
        if (ErrorPtr error{raw}) {
            throw failure(std::move(error), Outcome{}, operation);
        }
        // The service may unlock the whole collection instead of the item; any unlock counts, and
        // reading the item afterwards tells whether it is open. A dismissed prompt unlocks nothing.
        return count > 0;
    }
};

SecretServiceKeychainStore::SecretServiceKeychainStore(std::string service, std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds promptTimeout)
    : impl_(std::make_unique<Impl>(std::move(service), timeout, promptTimeout)) {}

SecretServiceKeychainStore::~SecretServiceKeychainStore() = default;

const std::string& SecretServiceKeychainStore::service() const {
    return impl_->service;
}

void SecretServiceKeychainStore::saveAPIKey(const std::string& key, const std::string& account) {
    if (!text::isValidUTF8(key)) {
        throw KeychainStoreError::encodingFailed();
    }
    Impl::requireUTF8Account(account);
    const std::lock_guard lock(impl_->mutex);
    // secret_value_new copies the bytes into libsecret's non-pageable memory, wiped when freed.
    const SecretValuePtr value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
    const std::string label = "Sorvane (" + account + ")";
    const char* operation = "storing the key";
    Impl::Outcome outcome =
        impl_->run(operation, [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_password_store_binary(&impl_->schema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                         value.get(), cancellable, callback, data, "account", account.c_str(),
                                         static_cast<const char*>(nullptr));
        });
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_finish(outcome.result.get(), &raw);
    ErrorPtr error(raw);
    if (error) {
        throw impl_->failure(std::move(error), outcome, operation);
    }
    if (!stored) {
        throw KeychainStoreError::unexpectedStatus(
            G_IO_ERROR_FAILED, "Secret Service, storing the key: the item was not stored");
    }
}

std::optional<std::string> SecretServiceKeychainStore::loadAPIKey(const std::string& account) {
    Impl::requireUTF8Account(account);
    const char* operation = "reading the key";
    ObjectPtr<SecretService> connection;
    std::string lockedItem;
    {
        const std::lock_guard lock(impl_->mutex);
        connection = impl_->connect(operation, std::chrono::steady_clock::now() + impl_->timeout);
        const Impl::ItemPaths paths = impl_->search(connection.get(), account, operation,
                                                    std::chrono::steady_clock::now() + impl_->timeout);
        if (paths.unlocked && paths.unlocked.get()[0] != nullptr) {
            return impl_->readSecret(connection.get(), paths.unlocked.get()[0], operation);
        }
        if (!paths.locked || paths.locked.get()[0] == nullptr) {
            return std::nullopt;
        }
        lockedItem = paths.locked.get()[0];
    }
    // Only a locked item needs the user: the unlock prompt may stay open for a while, and the
    // other calls go on meanwhile.
    if (!impl_->unlock(connection.get(), lockedItem.c_str(), "waiting for the keyring to be unlocked")) {
        return std::nullopt; // the user dismissed the prompt: no key
    }
    const std::lock_guard lock(impl_->mutex);
    return impl_->readSecret(connection.get(), lockedItem.c_str(), operation);
}

void SecretServiceKeychainStore::deleteAPIKey(const std::string& account) {
    Impl::requireUTF8Account(account);
    const std::lock_guard lock(impl_->mutex);
    const char* operation = "removing the key";
    Impl::Outcome outcome =
        impl_->run(operation, [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_password_clear(&impl_->schema, cancellable, callback, data, "account", account.c_str(),
                                  static_cast<const char*>(nullptr));
        });
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to remove, which is no error.
    secret_password_clear_finish(outcome.result.get(), &raw);
    ErrorPtr error(raw);
    if (error) {
        throw impl_->failure(std::move(error), outcome, operation);
    }
}

bool SecretServiceKeychainStore::containsAPIKey(const std::string& account) {
    Impl::requireUTF8Account(account);
    const std::lock_guard lock(impl_->mutex);
    const char* operation = "looking for the key";
    const auto deadline = std::chrono::steady_clock::now() + impl_->timeout;
    const ObjectPtr<SecretService> connection = impl_->connect(operation, deadline);
    // Only the item paths are asked for: nothing is unlocked and no secret is read.
    const Impl::ItemPaths paths = impl_->search(connection.get(), account, operation, deadline);
    const auto nonEmpty = [](const StringVectorPtr& list) { return list && list.get()[0] != nullptr; };
    return nonEmpty(paths.unlocked) || nonEmpty(paths.locked);
}

} // namespace sorvane
