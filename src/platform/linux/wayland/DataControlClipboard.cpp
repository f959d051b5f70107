#include "platform/linux/wayland/DataControlClipboard.h"

#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/wayland/WaylandError.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

namespace sorvane {

namespace {

/// The names plain UTF-8 text goes by: the MIME types of Wayland clients and the X11 targets
/// that XWayland clients ask for.
constexpr const char* textTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING",
                                     "TEXT"};

/// Writes `text` to the reader's pipe and closes it; a reader that does not take the text
/// within a second gets what it took so far (the main thread must not hang on it).
void serve(const std::string& text, int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
        if (written > 0) {
            offset += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN) {
            break; // the reader went away
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pipe{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&pipe, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
    }
    ::close(fd);
}

class DataControlClipboardClient final : public ClipboardClient {
public:
    DataControlClipboardClient(DataControlClipboard& clipboard,
                               std::function<std::optional<std::string>()> readOther, bool alsoPrimary)
        : clipboard_(clipboard), readOther_(std::move(readOther)), alsoPrimary_(alsoPrimary) {}

    std::optional<std::string> readString() override {
        if (std::optional<std::string> own = clipboard_.ownText()) {
            return own;
        }
        return readOther_ ? readOther_() : std::nullopt;
    }
    void writeString(const std::string& text) override { clipboard_.setText(text, alsoPrimary_); }

private:
    DataControlClipboard& clipboard_;
    std::function<std::optional<std::string>()> readOther_;
    bool alsoPrimary_;
};

} // namespace

struct DataControlClipboard::Listeners {
    static void send(void* data, zwlr_data_control_source_v1*, const char*, std::int32_t fd) {
        serve(static_cast<Source*>(data)->text, fd);
    }
    static void cancelled(void* data, zwlr_data_control_source_v1*) {
        const auto* source = static_cast<Source*>(data);
        source->owner->dropSource(source);
    }
    static constexpr zwlr_data_control_source_v1_listener source = {send, cancelled};

    // Offers of other clients are not read here: each is destroyed when the selection event
    // that follows it names it.
    static void offerType(void*, zwlr_data_control_offer_v1*, const char*) {}
    static constexpr zwlr_data_control_offer_v1_listener offer = {offerType};
    static void dataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        zwlr_data_control_offer_v1_add_listener(offer, &Listeners::offer, nullptr);
    }
    static void selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        if (offer != nullptr) {
            zwlr_data_control_offer_v1_destroy(offer);
        }
    }
    static void finished(void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<DataControlClipboard*>(data);
        zwlr_data_control_device_v1_destroy(device);
        self->device_ = nullptr;
    }
    static void primarySelection(void* data, zwlr_data_control_device_v1* device,
                                 zwlr_data_control_offer_v1* offer) {
        selection(data, device, offer);
    }
    static constexpr zwlr_data_control_device_v1_listener device = {dataOffer, selection, finished,
                                                                    primarySelection};
};

DataControlClipboard::DataControlClipboard(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {
    if (connection_->seat() == nullptr) {
        throw WaylandError(WaylandError::Kind::notOffered, "the Wayland compositor announced no seat");
    }
    version_ = connection_->boundVersion(zwlr_data_control_manager_v1_interface, 2);
    manager_ = static_cast<zwlr_data_control_manager_v1*>(
        connection_->bind(zwlr_data_control_manager_v1_interface, 2));
    if (manager_ == nullptr) {
        throw WaylandError(
            WaylandError::Kind::notOffered,
            "the Wayland compositor offers no clipboard control (zwlr_data_control_manager_v1)");
    }
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, connection_->seat());
    zwlr_data_control_device_v1_add_listener(device_, &Listeners::device, this);
    connection_->roundtrip();
}

DataControlClipboard::~DataControlClipboard() {
    const bool alive = !connection_->isBroken();
    const auto release = [alive](void* proxy, auto destroy) {
        if (proxy == nullptr) {
            return;
        }
        if (alive) {
            destroy();
        } else {
            wl_proxy_destroy(static_cast<wl_proxy*>(proxy));
        }
    };
    for (const std::unique_ptr<Source>* source : {&source_, &primarySource_}) {
        if (*source) {
            release((*source)->proxy, [source] { zwlr_data_control_source_v1_destroy((*source)->proxy); });
        }
    }
    release(device_, [this] { zwlr_data_control_device_v1_destroy(device_); });
    release(manager_, [this] { zwlr_data_control_manager_v1_destroy(manager_); });
    connection_->flush();
}

void DataControlClipboard::dropSource(const Source* source) {
    for (std::unique_ptr<Source>* slot : {&source_, &primarySource_}) {
        if (*slot && (source == nullptr || slot->get() == source)) {
            zwlr_data_control_source_v1_destroy((*slot)->proxy);
            slot->reset();
        }
    }
}

std::unique_ptr<DataControlClipboard::Source> DataControlClipboard::offer(const std::string& text) {
    auto source = std::make_unique<Source>();
    source->owner = this;
    source->text = text;
    source->proxy = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source->proxy, &Listeners::source, source.get());
    for (const char* type : textTypes) {
        zwlr_data_control_source_v1_offer(source->proxy, type);
    }
    return source;
}

void DataControlClipboard::setText(const std::string& text, bool alsoPrimary) {
    if (connection_->isBroken() || device_ == nullptr) {
        throw WaylandError(WaylandError::Kind::connectionBroken,
                           "the Wayland clipboard cannot be set: the connection to the compositor is lost");
    }
    dropSource(nullptr);
    source_ = offer(text);
    zwlr_data_control_device_v1_set_selection(device_, source_->proxy);
    if (alsoPrimary && version_ >= 2) {
        primarySource_ = offer(text);
        zwlr_data_control_device_v1_set_primary_selection(device_, primarySource_->proxy);
    }
    connection_->roundtrip();
}

std::optional<std::string> DataControlClipboard::ownText() const {
    return source_ ? std::optional<std::string>(source_->text) : std::nullopt;
}

std::unique_ptr<ClipboardClient>
DataControlClipboard::makeClipboardClient(std::function<std::optional<std::string>()> readOther,
                                          bool alsoPrimary) {
    return std::make_unique<DataControlClipboardClient>(*this, std::move(readOther), alsoPrimary);
}

} // namespace sorvane
