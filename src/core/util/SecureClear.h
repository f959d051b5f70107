#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sorvane {

/// Overwrites every byte a string's buffer holds with zeros the compiler cannot leave out (its
/// whole capacity: what a longer earlier value left behind too), then empties it. For a secret
/// (the API key, a saved clipboard) before its memory goes back to the allocator. It reaches this
/// buffer only: copies made elsewhere (by a library, by a reallocation earlier) stay as they are.
template <typename Allocator>
void secureClear(std::basic_string<char, std::char_traits<char>, Allocator>& text) noexcept {
    // Within the capacity a resize never allocates.
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

/// The same for a vector of plain bytes or numbers.
template <typename T, typename Allocator> void secureClear(std::vector<T, Allocator>& values) noexcept {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values are cleared byte by byte");
    values.resize(values.capacity());
    explicit_bzero(values.data(), values.size() * sizeof(T));
    values.clear();
}

/// Clears the string it holds, if any, and leaves it empty (nullopt).
inline void secureClear(std::optional<std::string>& text) noexcept {
    if (text) {
        secureClear(*text);
        text.reset();
    }
}

/// Appends `more` to `text`; when the buffer must grow, the old one is cleared before it is freed,
/// so a secret read in pieces leaves no earlier copies behind.
template <typename Allocator>
void secureAppend(std::basic_string<char, std::char_traits<char>, Allocator>& text, std::string_view more) {
    if (more.size() > text.capacity() - text.size()) {
        std::basic_string<char, std::char_traits<char>, Allocator> grown(text.get_allocator());
        grown.reserve(std::max(text.capacity() * 2, text.size() + more.size()));
        grown.append(text);
        secureClear(text);
        text = std::move(grown);
    }
    text.append(more);
}

/// Clears a string when it goes out of scope, however the scope is left.
class ClearOnExit {
public:
    explicit ClearOnExit(std::string& text) noexcept : text_(text) {}
    ~ClearOnExit() { secureClear(text_); }
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

private:
    std::string& text_;
};

} // namespace sorvane
