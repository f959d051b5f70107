/*
 * Turns the text of the kernel's input device list into InputDevice values, one per block of
 * lines, and answers questions about them. The parser stores the key bitmap lowest word first, and
 * hasKey relies on that order and on the word width stored with each device.
 */
#include "InputDeviceList.h"

#include <sstream>

namespace sorvane {

bool InputDevice::hasKey(unsigned code) const {
    // KEY_FN, 0x1d0 or 464, is bit 16 of word 7 with 64-bit words (464 / 64 = 7, remainder 16). A
    // code past the listed words counts as not reported.
    const std::size_t word = code / bitsPerWord;
    if (word >= keyWords.size()) {
        return false;
    }
    return ((keyWords[word] >> (code % bitsPerWord)) & 1u) != 0;
}

std::optional<std::string> InputDevice::eventHandler() const {
    for (const std::string& handler : handlers) {
        // The size test refuses a bare "event", which has no digits for the search to reject.
        if (handler.size() > 5 && handler.compare(0, 5, "event") == 0 &&
            handler.find_first_not_of("0123456789", 5) == std::string::npos) {
            return handler;
        }
    }
    return std::nullopt;
}

std::vector<InputDevice> parseInputDevices(std::string_view text, unsigned bitsPerWord) {
    std::vector<InputDevice> devices;
    bool inBlock = false;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            inBlock = false;
            continue;
        }
        if (!inBlock) {
            devices.emplace_back();
            devices.back().bitsPerWord = bitsPerWord;
            inBlock = true;
        }
        InputDevice& device = devices.back();
        if (line.rfind("N: Name=", 0) == 0) {
            std::string name = line.substr(8);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            device.name = name;
        } else if (line.rfind("H: Handlers=", 0) == 0) {
            std::istringstream words(line.substr(12));
            for (std::string word; words >> word;) {
                device.handlers.push_back(word);
            }
        } else if (line.rfind("B: KEY=", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::vector<std::uint64_t> highestFirst;
            for (std::string word; words >> word;) {
                try {
                    highestFirst.push_back(std::stoull(word, nullptr, 16));
                } catch (const std::exception&) {
                    highestFirst.clear(); // a malformed bitmap counts as none
                    break;
                }
            }
            // Reversed to put word 0 first: "B: KEY=3 0" becomes {0, 3}, so with 64-bit words the
            // keys 64 and 65 are reported.
            device.keyWords.assign(highestFirst.rbegin(), highestFirst.rend());
        }
    }
    return devices;
}

} // namespace sorvane
