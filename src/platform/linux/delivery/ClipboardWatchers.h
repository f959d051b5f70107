#pragma once

#include <map>
#include <string>

namespace sorvane {

/// Which programs watch the clipboard, learnt from their requests. A program that watches it asks
/// the new owner for its formats as soon as the owner changes (GNOME Terminal enables its paste
/// only then), so the paste waits briefly for that question before the chord (longer for one seen
/// to ask: the wait ends with the question); a program seen not to ask costs no wait the next
/// time. One that turned out slow to ask (it asked only after the chord) is waited for again. Keyed by the
/// window's class; main thread.
class ClipboardWatchers {
public:
    /// Whether to wait for `program` to ask before the chord: unless it was seen not to.
    bool shouldWait(const std::string& program) const {
        const auto it = watches_.find(program);
        return it == watches_.end() || it->second;
    }
    /// Whether `program` was seen to ask.
    bool knownToAsk(const std::string& program) const {
        const auto it = watches_.find(program);
        return it != watches_.end() && it->second;
    }
    /// What the wait before the chord showed: whether `program` asked.
    void learnBeforeChord(const std::string& program, bool asked) { watches_[program] = asked; }
    /// A first chord ignored and a later one taken: the program may have been slow to ask.
    void learnTakenOnRetry(const std::string& program) { watches_[program] = true; }

private:
    std::map<std::string, bool> watches_;
};

} // namespace sorvane
