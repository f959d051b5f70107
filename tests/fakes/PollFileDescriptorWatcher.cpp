/*
 * Watches file descriptors with poll() on the caller's thread. watchReadable stores an entry in a
 * shared map and returns a watch whose destruction removes it; runOnce polls the entries once and
 * runs the callbacks, and runUntil and runFor repeat it.
 */
#include "PollFileDescriptorWatcher.h"

#include <algorithm>
#include <poll.h>
#include <vector>

namespace sorvane::fakes {

class PollFileDescriptorWatcher::PollWatch final : public FileDescriptorWatcher::Watch {
public:
    PollWatch(std::weak_ptr<std::map<int, std::shared_ptr<Entry>>> entries, int id)
        : entries_(std::move(entries)), id_(id) {}
    ~PollWatch() override {
        if (auto entries = entries_.lock()) {
            entries->erase(id_);
        }
    }

private:
    // Weak, so a watch may outlive the watcher and then has nothing to erase.
    std::weak_ptr<std::map<int, std::shared_ptr<Entry>>> entries_;
    int id_;
};

PollFileDescriptorWatcher::PollFileDescriptorWatcher()
    : entries_(std::make_shared<std::map<int, std::shared_ptr<Entry>>>()) {}

PollFileDescriptorWatcher::~PollFileDescriptorWatcher() = default;

std::unique_ptr<FileDescriptorWatcher::Watch>
PollFileDescriptorWatcher::watchReadable(int fd, std::function<void()> onReadable) {
    const int id = nextId_++;
    entries_->emplace(id, std::make_shared<Entry>(Entry{fd, std::move(onReadable)}));
    return std::make_unique<PollWatch>(entries_, id);
}

int PollFileDescriptorWatcher::runOnce(std::chrono::milliseconds timeout) {
    // Callbacks may add or drop watches, which changes the map, so the round works on a copy. Its
    // indexes match those of fds.
    std::vector<std::pair<int, std::shared_ptr<Entry>>> snapshot(entries_->begin(), entries_->end());
    std::vector<pollfd> fds;
    for (const auto& [id, entry] : snapshot) {
        fds.push_back(pollfd{entry->fd, POLLIN, 0});
    }
    if (fds.empty()) {
        // With no descriptors poll() just sleeps, which keeps runUntil from spinning.
        poll(nullptr, 0, static_cast<int>(timeout.count()));
        return 0;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) {
        return 0;
    }
    int ran = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // poll() also reports hang-ups and errors unasked, so the callback runs for those too.
        if (fds[i].revents == 0 || entries_->count(snapshot[i].first) == 0) {
            continue; // not readable, or its watch went away during an earlier callback
        }
        // Holds the callback while it runs, even if it destroys its own watch and so erases the
        // map entry.
        const std::shared_ptr<Entry> entry = snapshot[i].second;
        entry->onReadable();
        ++ran;
    }
    return ran;
}

bool PollFileDescriptorWatcher::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Whole milliseconds: a rest below 1 ms counts as none, and done() gets a last look.
        if (left.count() <= 0) {
            return done();
        }
        // Short rounds let done() see changes that no descriptor announces: with 50 ms left it is
        // asked again after about 20.
        runOnce(std::min(left, std::chrono::milliseconds(20)));
    }
    return true;
}

void PollFileDescriptorWatcher::runFor(std::chrono::milliseconds duration) {
    runUntil([] { return false; }, duration);
}

std::size_t PollFileDescriptorWatcher::watchCount() const {
    return entries_->size();
}

} // namespace sorvane::fakes
