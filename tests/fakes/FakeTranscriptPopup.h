/*
 * Stands in for the transcript popup: it keeps the text on show and writes each call to a shared
 * event log, so a test can check both the state and the order of events.
 */
#pragma once

#include "EventLog.h"
#include "app/platform/TranscriptPopupController.h"
#include "core/util/Text.h"

#include <memory>
#include <optional>

namespace sorvane::fakes {

/// Records "popup show TEXT SECONDS" and "popup dismiss". It does not hide by itself.
class FakeTranscriptPopup final : public TranscriptPopupController {
public:
    explicit FakeTranscriptPopup(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}

    void show(const std::string& text, double autoHideAfter) override {
        shownText_ = text;
        // The seconds get one decimal: 2.5 is logged as "popup show TEXT 2.5".
        events_->add("popup show " + text + text::format(" %.1f", autoHideAfter));
    }
    void dismiss() override {
        // Dismissing with nothing on show is still logged.
        shownText_.reset();
        events_->add("popup dismiss");
    }

    const std::optional<std::string>& shownText() const { return shownText_; }

private:
    std::shared_ptr<EventLog> events_;
    std::optional<std::string> shownText_;
};

} // namespace sorvane::fakes
