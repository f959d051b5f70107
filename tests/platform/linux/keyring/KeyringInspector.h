/*
 * Lets a test read, plant and erase keyring items under one schema name without going through the
 * store being tested. Reads of secrets, writes and deletion start an asynchronous libsecret call
 * through await(), which spins a main context until the result arrives, then hand that result to
 * the matching finish function. Listing items takes another route, with blocking D-Bus calls that
 * yield object paths and then the attributes of each path. Errors from either route become
 * non-fatal test failures, so the code carries on and returns empty values.
 */
#pragma once

// Direct libsecret access for tests, to look at and clean up what a store left in the keyring.
// Every call runs libsecret's asynchronous API to its end on one main context kept for the whole
// test process: the synchronous API's throwaway contexts make GIO leak its proxies' bookkeeping,
// which the leak checker of sanitizer builds reports.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvane::testing {

// Meant to live for the length of a test: the destructor erases the schema's items, including
// those the store wrote, even when the test has already failed.
class KeyringInspector {
public:
    /// The items of the schema `service` (attribute "account"), as the store under test writes them.
    explicit KeyringInspector(std::string service) : service_(std::move(service)) {
        // The schema borrows this pointer, so service_ must stay unchanged while the object lives.
        // A copied object would point into the other object's string, hence the deleted copy
        // operations.
        schema_.name = service_.c_str();
        // With this flag libsecret also matches on the schema name, which it stores as the
        // attribute "xdg:schema"; items() searches for that same attribute.
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0].name = "account";
        schema_.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        schema_.attributes[1].name = nullptr;
    }
    ~KeyringInspector() { clearAll(); }
    KeyringInspector(const KeyringInspector&) = delete;
    KeyringInspector& operator=(const KeyringInspector&) = delete;

    struct Item {
        std::string objectPath;
        std::map<std::string, std::string> attributes;
    };

    /// The items of `account`, locked or not, asked of the Secret Service directly over D-Bus (no
    /// libsecret item objects, whose set-up GIO leaks a few bytes of).
    std::vector<Item> items(const std::string& account) const {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        expectNoError(error);
        if (bus == nullptr) {
            return {};
        }
        GVariantBuilder query;
        g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&query, "{ss}", "xdg:schema", service_.c_str());
        g_variant_builder_add(&query, "{ss}", "account", account.c_str());
        // The call consumes the floating parameters, which in turn consume the builder, so neither
        // is released here. The wait is limited to 10000 ms.
        GVariant* found = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "SearchItems", g_variant_new("(a{ss})", &query), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr, &error);
        expectNoError(error);
        std::vector<Item> out;
        if (found != nullptr) {
            GVariantIter* unlocked = nullptr;
            GVariantIter* locked = nullptr;
            g_variant_get(found, "(aoao)", &unlocked, &locked);
            // The reply lists unlocked paths first, then locked ones: two unlocked and one locked
            // give three items in that order.
            for (GVariantIter* paths : {unlocked, locked}) {
                const gchar* path = nullptr;
                // "&o" borrows the path from the reply, so there is nothing to free, but item()
                // has to copy it before the reply is released.
                while (g_variant_iter_next(paths, "&o", &path)) {
                    out.push_back(item(bus, path));
                }
                g_variant_iter_free(paths);
            }
            g_variant_unref(found);
        }
        g_object_unref(bus);
        return out;
    }

    /// The stored bytes and content type of the item of `account`.
    std::optional<std::pair<std::string, std::string>> secret(const std::string& account) const {
        GAsyncResult* result = await([&](GAsyncReadyCallback callback, gpointer data) {
            secret_password_lookup(&schema_, nullptr, callback, data, "account", account.c_str(),
                                   static_cast<const char*>(nullptr));
        });
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_finish(result, &error);
        g_object_unref(result);
        expectNoError(error);
        // A lookup that finds nothing gives null without an error, so an absent item returns
        // nullopt and the test does not fail; a real error also returns nullopt, after a failure
        // is recorded.
        if (value == nullptr) {
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The explicit length keeps zero bytes: a stored "a\0b" comes back as 3 bytes, not 1.
        std::pair<std::string, std::string> out{std::string(bytes, length),
                                                secret_value_get_content_type(value)};
        secret_value_unref(value);
        return out;
    }

    void storeBytes(const std::string& account, const std::string& bytes, const char* contentType) const {
        SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), contentType);
        GAsyncResult* result = await([&](GAsyncReadyCallback callback, gpointer data) {
            secret_password_store_binary(&schema_, SECRET_COLLECTION_DEFAULT, "test item", value, nullptr,
                                         callback, data, "account", account.c_str(),
                                         static_cast<const char*>(nullptr));
        });
        secret_value_unref(value);
        GError* error = nullptr;
        secret_password_store_finish(result, &error);
        g_object_unref(result);
        expectNoError(error);
    }

    /// Removes every item of the schema.
    void clearAll() const {
        GAsyncResult* result = await([&](GAsyncReadyCallback callback, gpointer data) {
            // No attribute is given, so only the schema name selects, whatever the account.
            secret_password_clear(&schema_, nullptr, callback, data, static_cast<const char*>(nullptr));
        });
        GError* error = nullptr;
        // The boolean result is ignored because it is also false when nothing matched; only an
        // error counts as a failure.
        secret_password_clear_finish(result, &error);
        g_object_unref(result);
        expectNoError(error);
    }

private:
    static Item item(GDBusConnection* bus, const gchar* path) {
        Item item;
        item.objectPath = path;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        // If the call fails, the item is still returned, with its path but no attributes.
        expectNoError(error);
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            GVariantIter it;
            g_variant_iter_init(&it, value);
            const gchar* key = nullptr;
            const gchar* text = nullptr;
            while (g_variant_iter_next(&it, "{&s&s}", &key, &text)) {
                item.attributes[key] = text;
            }
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        return item;
    }

    // Returns a result that the caller must unref. There is no time limit: the loop ends only when
    // the callback has run.
    template <class Start> static GAsyncResult* await(Start&& start) {
        static GMainContext* const context = g_main_context_new();
        // GIO delivers the callback to the context that is the thread default when the operation
        // starts. Without this push it would go elsewhere and the loop below would wait forever.
        g_main_context_push_thread_default(context);
        GAsyncResult* result = nullptr;
        // The callback takes its own reference, since GIO drops its one afterwards. Writing to the
        // local result is sound because this function does not return before the callback has run.
        start(
            [](GObject*, GAsyncResult* ready, gpointer data) {
                *static_cast<GAsyncResult**>(data) = static_cast<GAsyncResult*>(g_object_ref(ready));
            },
            &result);
        while (result == nullptr) {
            g_main_context_iteration(context, TRUE);
        }
        g_main_context_pop_thread_default(context);
        return result;
    }

    // Takes ownership of the error and frees it, so callers must not read it afterwards.
    static void expectNoError(GError* error) {
        if (error != nullptr) {
            ADD_FAILURE() << "libsecret: " << error->message;
            g_error_free(error);
        }
    }

    std::string service_;
    SecretSchema schema_{};
};

} // namespace sorvane::testing
