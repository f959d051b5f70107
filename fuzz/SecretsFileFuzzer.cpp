// The reading of secrets.env and the normalisation of the key found in it.

#include "FuzzCheck.h"
#include "app/APIKeyStore.h"
#include "core/keys/GroqAPIKeySetup.h"
#include "core/util/Text.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool isTrimmedAway(std::string_view key, bool atFront) {
    std::size_t pos = 0;
    char32_t c = 0;
    if (atFront) {
        c = sorvane::text::decodeUTF8(key, pos);
    } else {
        // The last character starts at the last byte that is not a continuation byte.
        std::size_t start = key.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(key[start]) & 0xC0) == 0x80) {
            --start;
        }
        pos = start;
        c = sorvane::text::decodeUTF8(key, pos);
        if (pos != key.size()) {
            return false; // malformed bytes at the end: not white space
        }
    }
    return c == U'"' || c == U'\'' || sorvane::text::isWhitespaceOrNewline(c);
}

void checkNormalized(std::string_view text) {
    const std::optional<std::string> key = sorvane::GroqAPIKeySetup::normalizedAPIKey(text);
    if (!key) {
        return;
    }
    sorvane::fuzz::check(!key->empty(), "an empty key is not nullopt");
    sorvane::fuzz::check(text.find(*key) != std::string_view::npos, "the key is not a part of the text");
    sorvane::fuzz::check(!isTrimmedAway(*key, true) && !isTrimmedAway(*key, false),
                         "the key begins or ends with white space or a quote");
    sorvane::fuzz::check(sorvane::GroqAPIKeySetup::normalizedAPIKey(*key) == key,
                         "normalising a normalised key changes it");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view contents = sorvane::fuzz::bytes(data, size);
    const std::optional<std::string> value = sorvane::APIKeyStore::keyFromSecretsFileContents(
        contents, sorvane::APIKeyStore::secretsFileEntryName);
    if (value) {
        sorvane::fuzz::check(sorvane::text::isValidUTF8(contents),
                             "a key was read from a file that is not UTF-8");
        sorvane::fuzz::check(contents.find(*value) != std::string_view::npos,
                             "the value is not a part of the file");
        checkNormalized(*value);
    }
    // What is pasted into the key dialog goes through the same normalisation, whatever the bytes.
    checkNormalized(contents);
    return 0;
}
