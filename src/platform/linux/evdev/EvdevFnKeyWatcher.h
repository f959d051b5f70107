#pragma once

#include "platform/linux/common/FileDescriptorWatcher.h"
#include "platform/linux/common/FnKeySource.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace sorvane {

/// The Fn key from the kernel's input devices (X11 never sees it). Every keyboard that reports
/// KEY_FN in /proc/bus/input/devices is opened read-only and read as raw `struct input_event`
/// records: listen only, never grabbed, so the keyboard goes on working for everyone else.
/// Keyboards plugged in later (a new node in /dev/input, or one whose permissions udev changed)
/// are picked up; keyboards unplugged are dropped. Fn counts as down while it is down on any
/// keyboard. Main thread (through the FileDescriptorWatcher).
///
/// Opening the nodes needs read access, which the 'input' group gives; the failure says so.
class EvdevFnKeyWatcher final : public FnKeySource {
public:
    struct Paths {
        std::filesystem::path devicesFile = "/proc/bus/input/devices";
        std::filesystem::path deviceDirectory = "/dev/input";
    };

    static constexpr unsigned keyFn = 0x1d0;

    explicit EvdevFnKeyWatcher(FileDescriptorWatcher& watcher) : EvdevFnKeyWatcher(watcher, Paths{}) {}
    EvdevFnKeyWatcher(FileDescriptorWatcher& watcher, Paths paths);
    ~EvdevFnKeyWatcher() override;
    EvdevFnKeyWatcher(const EvdevFnKeyWatcher&) = delete;
    EvdevFnKeyWatcher& operator=(const EvdevFnKeyWatcher&) = delete;

    StartResult start(std::function<void(bool down)> onFnChanged) override;

    /// The device nodes being read now.
    std::set<std::string> openDevices() const;

    /// The sentence for a device node that could not be opened: the path, the system's reason
    /// and, for a permission error, what the user can do.
    static std::string describeOpenFailure(const std::filesystem::path& device, int error);

private:
    struct Device;
    struct Scan {
        int found = 0;
        std::vector<std::string> problems;
    };

    Scan scan();
    void readDevice(const std::string& path);
    void closeDevice(const std::string& path);
    void readHotplug();
    void updateFn();

    FileDescriptorWatcher& watcher_;
    Paths paths_;
    std::function<void(bool)> onFnChanged_;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    std::set<std::string> reportedFailures_; ///< device paths whose open failure was reported
    bool started_ = false;
    int inotifyFd_ = -1;
    std::unique_ptr<FileDescriptorWatcher::Watch> inotifyWatch_;
    bool fnDown_ = false;
};

} // namespace sorvane
