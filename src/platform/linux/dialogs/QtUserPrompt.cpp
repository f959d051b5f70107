#include "platform/linux/dialogs/QtUserPrompt.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <thread>

namespace sorvane {

namespace {

QPointer<QDialog> shownDialog;

/// The masked field's width: room for a whole Groq key.
constexpr int secureFieldWidth = 420;
constexpr int secureFieldHeight = 24;
/// The narrowest the text is laid out: a short sentence stays on one line.
constexpr int textWidth = secureFieldWidth;
/// Asking the window manager for the focus: every 50 ms, for at most about two seconds.
constexpr int activationRetryMilliseconds = 50;
constexpr int activationAttempts = 40;

QLabel* textLabel(const std::string& text, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    // Paths and messages are shown as they are: never read as markup, never turned into links.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(textWidth);
    return label;
}

/// Overwrites and empties the field, so the key does not linger in the widget.
void clearField(QLineEdit& field) {
    field.setText(QString(field.text().size(), QChar(u' ')));
    field.clear();
}

/// A window that only its work may close: Escape and the close box do nothing until it ended.
class BusyDialog final : public QDialog {
public:
    void finish() {
        finished_ = true;
        accept();
    }

protected:
    void reject() override {
        if (finished_) {
            QDialog::reject();
        }
    }

private:
    bool finished_ = false;
};

} // namespace

QtUserPrompt::QtUserPrompt(std::shared_ptr<ApplicationFocus> focus) : focus_(std::move(focus)) {}

QDialog* QtUserPrompt::currentDialog() {
    return shownDialog.data();
}

void QtUserPrompt::beginConversation() {
    if (conversationDepth_++ > 0 || !focus_) {
        return;
    }
    userWindow_.reset();
    std::optional<RunningApplication> front = focus_->frontmostApplication();
    if (front && front->bundleIdentifier != focus_->ownBundleIdentifier()) {
        userWindow_ = std::move(front);
    }
}

void QtUserPrompt::endConversation() {
    if (--conversationDepth_ > 0 || !focus_) {
        return;
    }
    if (userWindow_) {
        focus_->activate(*userWindow_);
        userWindow_.reset();
    }
}

PromptAnswer QtUserPrompt::ask(const PromptRequest& request) {
    const Conversation conversation(*this);

    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Sorvane"));
    dialog.setModal(true);
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* layout = new QVBoxLayout(&dialog);
    // As large as its contents and no larger: nothing to resize or maximise.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    QLabel* message = textLabel(request.messageText, &dialog);
    QFont headline = message->font();
    headline.setBold(true);
    message->setFont(headline);
    message->setObjectName(QStringLiteral("messageText"));
    layout->addWidget(message);
    if (!request.informativeText.empty()) {
        QLabel* informative = textLabel(request.informativeText, &dialog);
        informative->setObjectName(QStringLiteral("informativeText"));
        layout->addWidget(informative);
    }

    QLineEdit* field = nullptr;
    if (request.secureFieldPlaceholder) {
        field = new QLineEdit(&dialog);
        field->setObjectName(QStringLiteral("secureField"));
        field->setEchoMode(QLineEdit::Password);
        field->setPlaceholderText(QString::fromStdString(*request.secureFieldPlaceholder));
        field->setFixedSize(secureFieldWidth, secureFieldHeight);
        field->setContextMenuPolicy(Qt::NoContextMenu);
        layout->addWidget(field);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
        auto* button = new QPushButton(QString::fromStdString(request.buttons[i]), &dialog);
        button->setObjectName(QStringLiteral("button%1").arg(i));
        button->setAutoDefault(false);
        button->setDefault(i == 0);
        // exec() answers 0 for Escape and the close box; buttons answer 1, 2, ...
        const int code = static_cast<int>(i) + 1;
        QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, code] { dialog.done(code); });
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    if (field != nullptr) {
        field->setFocus();
    }

    // Brought to the front and given the focus once shown. A program that has had no input yet
    // (the tray's menu is drawn by the desktop) is not let through by focus-stealing prevention
    // when it asks for itself; the request of a pager (source indication 2) is. It is repeated
    // until the window manager, which maps the dialog asynchronously, has given it the focus.
    QTimer activation;
    int attempts = 0;
    activation.setInterval(activationRetryMilliseconds);
    QObject::connect(&activation, &QTimer::timeout, &dialog, [this, &dialog, &activation, &attempts] {
        if (dialog.isActiveWindow() || ++attempts > activationAttempts) {
            activation.stop();
            return;
        }
        dialog.raise();
        dialog.activateWindow();
        if (focus_) {
            focus_->activate(RunningApplication{static_cast<std::uint64_t>(dialog.winId()), {}, {}});
        }
    });
    activation.start();

    shownDialog = &dialog;
    const int code = dialog.exec();
    shownDialog = nullptr;

    PromptAnswer answer;
    answer.button =
        code >= 1 && code <= static_cast<int>(request.buttons.size()) ? code - 1 : PromptAnswer::closed;
    if (field != nullptr) {
        answer.fieldText = field->text().toStdString();
        clearField(*field);
    }
    return answer;
}

void QtUserPrompt::runWhileShowing(const std::string& messageText, const std::function<void()>& work) {
    const Conversation conversation(*this);

    BusyDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Sorvane"));
    dialog.setModal(true);
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    dialog.setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    QLabel* message = textLabel(messageText, &dialog);
    message->setObjectName(QStringLiteral("messageText"));
    layout->addWidget(message);
    auto* busy = new QProgressBar(&dialog);
    busy->setRange(0, 0); // no end known: a moving bar
    busy->setTextVisible(false);
    layout->addWidget(busy);

    std::exception_ptr failure;
    std::thread worker([&work, &failure, &dialog] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // The dialog outlives the thread (joined below), and exec() returns only through this.
        QMetaObject::invokeMethod(
            &dialog, [&dialog] { dialog.finish(); }, Qt::QueuedConnection);
    });
    dialog.exec();
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace sorvane
