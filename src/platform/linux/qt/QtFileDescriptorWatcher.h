#pragma once

#include "platform/linux/common/FileDescriptorWatcher.h"

namespace sorvane {

/// FileDescriptorWatcher over Qt's event loop (a QSocketNotifier per watch).
class QtFileDescriptorWatcher final : public FileDescriptorWatcher {
public:
    std::unique_ptr<Watch> watchReadable(int fd, std::function<void()> onReadable) override;
};

} // namespace sorvane
