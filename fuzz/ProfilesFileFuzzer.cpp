// The reading of profiles.json. Whatever decodes must encode and decode again to the same list.

#include "FuzzCheck.h"
#include "core/pipeline/ProfileStore.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sorvane::ProfileStore;
    using sorvane::ProfileStoreError;
    std::vector<sorvane::VoiceProfile> profiles;
    try {
        profiles = ProfileStore::decode(std::string(sorvane::fuzz::bytes(data, size)));
    } catch (const ProfileStoreError& error) {
        sorvane::fuzz::check(error.kind() != ProfileStoreError::Kind::notEncodable,
                             "decoding failed with an encoding error");
        return 0;
    }
    // Decoded text is valid UTF-8, so encoding cannot fail.
    const std::string encoded = ProfileStore::encode(profiles);
    sorvane::fuzz::check(ProfileStore::decode(encoded) == profiles,
                         "the profiles do not survive a save and a load");
    return 0;
}
