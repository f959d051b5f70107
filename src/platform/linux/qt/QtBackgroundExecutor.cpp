/*
 * Starts a detached thread for each piece of work; the thread holds its own share of the counter,
 * so it may outlive the executor.
 */
#include "platform/linux/qt/QtBackgroundExecutor.h"

#include <thread>
#include <utility>

namespace sorvane {

QtBackgroundExecutor::QtBackgroundExecutor(std::shared_ptr<MainLoop> mainLoop)
    : mainLoop_(std::move(mainLoop)) {}

void QtBackgroundExecutor::run(std::function<Continuation()> work) {
    running_->fetch_add(1);
    std::thread([work = std::move(work), loop = mainLoop_, running = running_] {
        Continuation continuation = work();
        if (auto mainLoop = loop.lock(); mainLoop && continuation) {
            mainLoop->post(std::move(continuation));
        }
        // Counted down last, after the continuation has been posted.
        running->fetch_sub(1);
    }).detach();
}

} // namespace sorvane
