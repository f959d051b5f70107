/*
 * Creates a virtual keyboard through the kernel's uinput interface and types short key chords on
 * it. The constructor checks the paste chord, opens the device node, declares the key codes and
 * then creates the keyboard, and a failure at any of these stages surfaces as a UinputError.
 * Typing turns a chord into pairs of events, writes one pair per key step with a pause between
 * steps, and releases keys still held if a write fails. The list of declared keys ties the two
 * halves together, because a chord can use only what was declared before creation.
 */
#include "UinputKeyboard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace sorvane {

namespace {

constexpr const char* udevAdvice =
    "add the udev rule KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\", "
    "OPTIONS+=\"static_node=uinput\" (for example as /etc/udev/rules.d/60-sorvane-uinput.rules), "
    "join the input group (sudo usermod -aG input $USER) and log in again";

std::string systemError(int errorNumber) {
    return std::strerror(errorNumber);
}

} // namespace

// The typing loop walks this list two entries at a time, so each step must add exactly two events:
// a chord of four steps gives eight. An empty chord gives an empty list.
std::vector<UinputEvent> uinputEvents(const KeyChord& chord) {
    std::vector<UinputEvent> events;
    for (const KeyChord::Step& step : chord.steps()) {
        events.push_back({EV_KEY, step.code, step.pressed ? 1 : 0});
        events.push_back({EV_SYN, SYN_REPORT, 0});
    }
    return events;
}

// Both the constructor's check and its UI_SET_KEYBIT loop read this list, so a chord with a new
// key needs that key added here first.
const std::vector<std::uint16_t>& uinputKeyboardKeys() {
    static const std::vector<std::uint16_t> keys = {KeyChord::leftControl, KeyChord::leftShift, KeyChord::v,
                                                    KeyChord::enter, KeyChord::insert};
    return keys;
}

UinputError uinputOpenError(const std::filesystem::path& devicePath, int errorNumber) {
    const std::string cannotOpen = "cannot open " + devicePath.string() + ": " + systemError(errorNumber);
    // The errno picks the advice: a missing node asks for the module and the udev rule, a refused
    // one for the rule alone. Other errors are taken as a wrong path; a directory, for example,
    // fails with EISDIR and is reported as notUinput.
    switch (errorNumber) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return UinputError(UinputError::Kind::missingDevice,
                           cannotOpen + " — load the uinput module (sudo modprobe uinput), " + udevAdvice);
    case EACCES:
    case EPERM:
    case EROFS:
        return UinputError(UinputError::Kind::permissionDenied, cannotOpen + " — " + udevAdvice);
    default:
        return UinputError(UinputError::Kind::notUinput, cannotOpen + " — it is not a uinput device");
    }
}

UinputKeyboard::UinputKeyboard(Options options) : options_(std::move(options)) {
    // The kernel silently drops events for undeclared keys, so an unsuitable paste chord is
    // refused here instead of typing nothing later. The check comes before open(), when there is
    // no descriptor to close yet.
    for (const KeyChord::Step& step : options_.pasteChord.steps()) {
        const auto& keys = uinputKeyboardKeys();
        if (std::find(keys.begin(), keys.end(), step.code) == keys.end()) {
            throw UinputError(UinputError::Kind::deviceFailed,
                              "the paste keys use key code " + std::to_string(step.code) +
                                  ", which the virtual keyboard does not declare");
        }
    }
    fd_ = ::open(options_.devicePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        throw uinputOpenError(options_.devicePath, errno);
    }
    // A constructor that throws never gets its destructor run, so the descriptor has to be closed
    // here before the error is thrown.
    const auto fail = [this](UinputError::Kind kind, const std::string& what) {
        // Saved first, since close() may overwrite errno.
        const int errorNumber = errno;
        ::close(fd_);
        fd_ = -1;
        // These codes override the caller's kind: a path such as /dev/null opens well but answers
        // the first ioctl with ENOTTY, which points to the path and not to the kernel refusing a
        // keyboard.
        if (errorNumber == ENOTTY || errorNumber == EINVAL) {
            kind = UinputError::Kind::notUinput;
        }
        return UinputError(kind,
                           options_.devicePath.string() + ": " + what + ": " + systemError(errorNumber) +
                               (kind == UinputError::Kind::notUinput ? " — it is not a uinput device" : ""));
    };
    // Event types and keys must be declared before UI_DEV_CREATE, as the device's capabilities are
    // fixed at that point.
    if (::ioctl(fd_, UI_SET_EVBIT, EV_KEY) < 0) {
        throw fail(UinputError::Kind::deviceFailed, "cannot declare key events");
    }
    for (std::uint16_t key : uinputKeyboardKeys()) {
        if (::ioctl(fd_, UI_SET_KEYBIT, static_cast<int>(key)) < 0) {
            throw fail(UinputError::Kind::deviceFailed, "cannot declare key " + std::to_string(key));
        }
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1d6b; // the Linux Foundation's id, as other virtual input devices use
    setup.id.product = 0x5356;
    setup.id.version = 1;
    // The struct is zeroed and the copy stops one byte short, so the name stays terminated.
    std::strncpy(setup.name, "Sorvane virtual keyboard", UINPUT_MAX_NAME_SIZE - 1);
    if (::ioctl(fd_, UI_DEV_SETUP, &setup) < 0) {
        throw fail(UinputError::Kind::deviceFailed, "cannot set up the virtual keyboard");
    }
    if (::ioctl(fd_, UI_DEV_CREATE) < 0) {
        throw fail(UinputError::Kind::deviceFailed, "cannot create the virtual keyboard");
    }
}

UinputKeyboard::~UinputKeyboard() {
    if (fd_ >= 0) {
        ::ioctl(fd_, UI_DEV_DESTROY);
        ::close(fd_);
    }
}

void UinputKeyboard::sendPaste() {
    type(options_.pasteChord);
}

void UinputKeyboard::sendEnter() {
    type(KeyChord::returnKey());
}

void UinputKeyboard::writeEvents(const std::vector<UinputEvent>& events) {
    for (const UinputEvent& event : events) {
        input_event raw{};
        raw.type = event.type;
        raw.code = event.code;
        raw.value = event.value;
        const char* bytes = reinterpret_cast<const char*>(&raw);
        std::size_t left = sizeof raw;
        while (left > 0) {
            const ssize_t written = ::write(fd_, bytes, left);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // A write of zero bytes sets no errno, so EIO stands in for it in the message.
            if (written <= 0) {
                throw UinputError(UinputError::Kind::writeFailed, "cannot write a key event to " +
                                                                      options_.devicePath.string() + ": " +
                                                                      systemError(written < 0 ? errno : EIO));
            }
            bytes += written;
            left -= static_cast<std::size_t>(written);
        }
    }
}

void UinputKeyboard::type(const KeyChord& chord) {
    // Two events a key step: the key and the report that ends it.
    const std::vector<UinputEvent> events = uinputEvents(chord);
    // Holds the keys whose press has been written and whose release has not, in press order. If
    // Ctrl went down and writing V then fails, it holds Ctrl alone.
    std::vector<std::uint16_t> down;
    try {
        for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
            // The pause comes between steps and not before the first: four steps at the default 20
            // ms wait three times, 60 ms in all.
            if (i > 0) {
                if (options_.sleep) {
                    options_.sleep(options_.keyPause);
                } else {
                    std::this_thread::sleep_for(options_.keyPause);
                }
            }
            writeEvents({events[i], events[i + 1]});
            if (events[i].value != 0) {
                down.push_back(events[i].code);
            } else {
                std::erase(down, events[i].code);
            }
        }
    } catch (const UinputError&) {
        // Never leave a key of ours down behind a failure.
        for (auto it = down.rbegin(); it != down.rend(); ++it) {
            // A failed release is swallowed so that the remaining keys are still tried and the
            // caller gets the first error, not this one.
            try {
                writeEvents({{EV_KEY, *it, 0}, {EV_SYN, SYN_REPORT, 0}});
            } catch (const UinputError&) {
            }
        }
        throw;
    }
}

} // namespace sorvane
