/*
 * Watches the keyboards that can send Fn through their evdev nodes and merges them into one
 * down/up callback. start() sets up an inotify watch on the device directory and then scans the
 * device list; readHotplug repeats the scan when event nodes appear or change. Each opened
 * keyboard has an entry in devices_, keyed by its path, whose readable descriptor drives
 * readDevice. Key changes and lost keyboards both end in updateFn, which calls back only when the
 * combined state changes.
 */
#include "EvdevFnKeyWatcher.h"

#include "InputDeviceList.h"
#include "app/DebugLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/input.h>
#include <sstream>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace sorvane {

// One opened keyboard. It owns its descriptor, so erasing the entry from devices_ stops the
// watching and closes the node.
struct EvdevFnKeyWatcher::Device {
    int fd = -1;
    bool fnDown = false;
    std::string partial; // bytes of an input_event not yet complete
    std::unique_ptr<FileDescriptorWatcher::Watch> watch;

    ~Device() {
        // The watch goes first: once the descriptor is closed its number can be reused, and the
        // watch would then refer to some other file.
        watch.reset();
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

EvdevFnKeyWatcher::EvdevFnKeyWatcher(FileDescriptorWatcher& watcher, Paths paths)
    : watcher_(watcher), paths_(std::move(paths)) {}

EvdevFnKeyWatcher::~EvdevFnKeyWatcher() {
    // The callbacks of the devices and of inotify capture this, so their watches are removed
    // before the remaining members go.
    devices_.clear();
    inotifyWatch_.reset();
    if (inotifyFd_ >= 0) {
        ::close(inotifyFd_);
    }
}

std::string EvdevFnKeyWatcher::describeOpenFailure(const std::filesystem::path& device, int error) {
    std::string text = device.string() + ": " + std::strerror(error);
    // Only permission errors get the advice about the group; for others, such as ENODEV, joining
    // it would not help.
    if (error == EACCES || error == EPERM) {
        text += " — add the user to the 'input' group (sudo usermod -aG input $USER) and log in again";
    }
    return text;
}

FnKeySource::StartResult EvdevFnKeyWatcher::start(std::function<void(bool down)> onFnChanged) {
    onFnChanged_ = std::move(onFnChanged);

    // The directory watch is set up before the first scan, so a keyboard plugged in between the
    // two is still noticed. Without inotify the keyboards already present are watched all the
    // same.
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // IN_ATTRIB matters because a node can be created first and get its permissions afterwards: an
    // open that failed at creation is tried again when the access rights change.
    if (inotifyFd_ >= 0 && inotify_add_watch(inotifyFd_, paths_.deviceDirectory.c_str(),
                                             IN_CREATE | IN_ATTRIB | IN_MOVED_TO) >= 0) {
        inotifyWatch_ = watcher_.watchReadable(inotifyFd_, [this] { readHotplug(); });
    } else {
        DebugLog::write("fn keyboards: keyboards plugged in later are not picked up: " +
                        paths_.deviceDirectory.string() + ": " + std::strerror(errno));
    }

    const Scan found = scan();
    // Set only after the first scan, whose failures go back in the result and not to the log.
    started_ = true;
    StartResult result;
    result.problems = found.problems;
    for (const auto& [path, device] : devices_) {
        result.devices.push_back(path);
    }
    // One opened keyboard is enough for watching: with two found and one refused, the outcome is
    // watching and problems holds one entry. failed means that some were found but none could be
    // opened.
    if (!devices_.empty()) {
        result.outcome = StartResult::Outcome::watching;
    } else if (found.found == 0) {
        result.outcome = StartResult::Outcome::noFnKeyboard;
    } else {
        result.outcome = StartResult::Outcome::failed;
    }
    return result;
}

// Opens the listed Fn keyboards that are not yet watched. It can be repeated at will, since it
// only adds entries; removal is left to readDevice.
EvdevFnKeyWatcher::Scan EvdevFnKeyWatcher::scan() {
    Scan scan;
    std::ifstream file(paths_.devicesFile);
    if (!file) {
        return scan; // no input devices listed at all: no Fn keyboard
    }
    std::ostringstream text;
    text << file.rdbuf();
    for (const InputDevice& device : parseInputDevices(text.str())) {
        const auto handler = device.eventHandler();
        if (!device.hasKey(keyFn) || !handler) {
            continue;
        }
        // Counts keyboards already open and those that fail to open too, so start() can tell "none
        // exists" from "none could be opened".
        ++scan.found;
        const std::string path = (paths_.deviceDirectory / *handler).string();
        if (devices_.count(path) != 0) {
            continue;
        }
        // O_NONBLOCK is required by readDevice, which reads until EAGAIN and would otherwise block
        // the thread.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const std::string problem = describeOpenFailure(path, errno);
            scan.problems.push_back(problem);
            // start() hands its problems to the caller; later scans log each device once.
            if (reportedFailures_.insert(path).second && started_) {
                DebugLog::write("fn keyboard cannot be opened: " + problem);
            }
            continue;
        }
        auto opened = std::make_unique<Device>();
        opened->fd = fd;
        // Captures the path and not the Device, so that a late call for a removed keyboard finds
        // no entry and does nothing.
        opened->watch = watcher_.watchReadable(fd, [this, path] { readDevice(path); });
        devices_.emplace(path, std::move(opened));
        // Forgets the earlier failure, so that a new one on the same path is logged again.
        reportedFailures_.erase(path);
        DebugLog::write("fn keyboard watched device=" + path + " name=" + device.name);
    }
    return scan;
}

void EvdevFnKeyWatcher::readDevice(const std::string& path) {
    auto found = devices_.find(path);
    if (found == devices_.end()) {
        return;
    }
    Device& device = *found->second;
    char buffer[64 * sizeof(input_event)];
    for (;;) {
        const ssize_t n = ::read(device.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n <= 0) {
            // The keyboard went away (ENODEV), or the other end closed.
            DebugLog::write("fn keyboard gone device=" + path);
            closeDevice(path);
            // The reference device is dangling after closeDevice, so the loop must not go on.
            return;
        }
        device.partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t offset = 0;
        // Handles complete events only. With a 24-byte input_event, 60 buffered bytes give two
        // events, and the remaining 12 wait for the next read.
        for (; offset + sizeof(input_event) <= device.partial.size(); offset += sizeof(input_event)) {
            input_event event{};
            // Copied out because the string's bytes need not be aligned for an input_event.
            std::memcpy(&event, device.partial.data() + offset, sizeof event);
            // The value is 1 for a press, 0 for a release and 2 for autorepeat, which changes
            // nothing.
            if (event.type == EV_KEY && event.code == keyFn && event.value != 2) {
                device.fnDown = event.value == 1;
                // Each change on its own: a quick tap may arrive as down and up in one read.
                updateFn();
            }
        }
        device.partial.erase(0, offset);
    }
}

// Erasing the entry also drops its fnDown, so a keyboard unplugged while Fn is held is reported as
// a release.
void EvdevFnKeyWatcher::closeDevice(const std::string& path) {
    devices_.erase(path);
    updateFn();
}

void EvdevFnKeyWatcher::readHotplug() {
    // Aligned because the records are read in place through an inotify_event pointer.
    alignas(inotify_event) char buffer[4096];
    bool rescan = false;
    for (;;) {
        const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // "event5" matches, while names such as "mouse0" do not. Events about the directory
            // itself carry no name (len 0).
            if (event->len > 0 && std::strncmp(event->name, "event", 5) == 0) {
                rescan = true;
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    // Scans once after the queue is drained, however many events came in.
    if (rescan) {
        scan();
    }
}

// Fn counts as down while at least one keyboard holds it. If A and then B press it, only A's press
// is reported; releasing A changes nothing, and releasing B reports the release.
void EvdevFnKeyWatcher::updateFn() {
    bool down = false;
    for (const auto& [path, device] : devices_) {
        down = down || device->fnDown;
    }
    if (down != fnDown_) {
        // Stored before the callback, so the state is already current if the callback leads back
        // here.
        fnDown_ = down;
        if (onFnChanged_) {
            onFnChanged_(down);
        }
    }
}

std::set<std::string> EvdevFnKeyWatcher::openDevices() const {
    std::set<std::string> paths;
    for (const auto& [path, device] : devices_) {
        paths.insert(path);
    }
    return paths;
}

} // namespace sorvane
