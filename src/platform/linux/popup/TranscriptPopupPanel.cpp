/*
 * Builds, paints and fades the transcript popup, a window that is never activated. The panel's
 * constructor measures the text first, because the measured height decides the panel's fixed size
 * and the place of the label and both buttons. The label keeps one text layout, which is rebuilt
 * on resize and only drawn on paint. Pointer and button events go out through the handlers held at
 * that moment, so they can be swapped or dropped while the window lives. At most one opacity
 * animation runs at a time, and the newest fade wins.
 */
#include "platform/linux/popup/TranscriptPopupPanel.h"

#include "platform/linux/common/SessionType.h"
#include "platform/linux/popup/NonActivatingButton.h"
#include "platform/linux/popup/PopupLayout.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTextOption>
#include <QVariantAnimation>
#include <cmath>
#include <utility>

namespace sorvane {

namespace {

constexpr double panelCornerRadius = 12.0;

QColor grey(double white, double alpha = 1.0) {
    return QColor::fromRgbF(static_cast<float>(white), static_cast<float>(white), static_cast<float>(white),
                            static_cast<float>(alpha));
}

// A size in pixels keeps the text in the same unit as the widths and heights of the popup layout,
// whatever the font DPI.
QFont pixelFont(int pixels) {
    QFont font;
    font.setPixelSize(pixels);
    return font;
}

/// Line breaks of the transcript become line separators, which QTextLayout breaks at.
QString layoutText(QString text) {
    // The pair has to go first: "a\r\nb" becomes one separator here, while replacing "\r" and "\n"
    // singly would make two and add an empty line.
    text.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    text.replace(QLatin1Char('\r'), QChar::LineSeparator);
    return text;
}

/// Lays `layout` out `width` wide; returns the height of its lines.
double layOut(QTextLayout& layout, int width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0.0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0.0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

/// Calls a copy: the handler may detach the panel, which drops the original.
void report(const std::function<void()>& handler) {
    if (handler) {
        const std::function<void()> call = handler;
        call();
    }
}

} // namespace

// `text_` keeps the text as given, while the layout holds the copy with line separators, so text()
// returns the original line breaks.
TranscriptLabel::TranscriptLabel(const QString& text, const QFont& font, QWidget* parent)
    : QWidget(parent), text_(text), layout_(layoutText(text), font) {
    setFont(font);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Goes through the same layoutText and layOut as the widget itself, so the height fits what is
// drawn, provided the label gets the same font and width.
double TranscriptLabel::measureHeight(const QString& text, const QFont& font, int width) {
    QTextLayout layout(layoutText(text), font);
    return layOut(layout, width);
}

// Qt delivers a resize event before a widget first appears, so the lines exist by the first paint.
void TranscriptLabel::resizeEvent(QResizeEvent* /*event*/) {
    layOut(layout_, width());
}

void TranscriptLabel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setClipRect(rect());
    painter.setPen(grey(0.1));
    layout_.draw(&painter, QPointF(0.0, 0.0));
}

TranscriptPopupPanel::TranscriptPopupPanel(const QString& displayText, bool translucent, Handlers handlers)
    : translucent_(translucent), handlers_(std::move(handlers)) {
    setWindowFlags(floatingWindowFlags<Qt::WindowFlags>(
        Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus,
        Qt::X11BypassWindowManagerHint));
    // The window flag above refuses focus from the window manager, this attribute stops show()
    // from activating the window, and the focus policy keeps Qt from focusing the widget.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Sorvane"));
    if (translucent_) {
        setAttribute(Qt::WA_TranslucentBackground);
    }

    const QFont labelFont = pixelFont(popup::labelFontPixels);
    const popup::PanelLayout layout =
        popup::panelLayout(TranscriptLabel::measureHeight(displayText, labelFont, popup::labelWidth));
    setFixedSize(layout.size);

    label_ = new TranscriptLabel(displayText, labelFont, this);
    label_->setGeometry(layout.label);

    NonActivatingButton::Look action;
    action.background = grey(0.88);
    action.cornerRadius = 5.0;
    action.borderWidth = 0.8;
    action.border = QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.18f);
    action.fontPixels = popup::actionFontPixels;
    action.title = grey(0.1);
    pasteButton_ = new NonActivatingButton(QString::fromUtf8("貼り付け"), action, this);
    pasteButton_->setGeometry(layout.pasteButton);

    NonActivatingButton::Look close;
    close.fontPixels = popup::closeFontPixels;
    close.title = QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.35f);
    closeButton_ = new NonActivatingButton(QString::fromUtf8("✕"), close, this);
    closeButton_->setGeometry(layout.closeButton);

    // The lambdas read `handlers_` at click time, so setHandlers and detach take effect without
    // reconnecting.
    connect(pasteButton_, &QAbstractButton::clicked, this, [this] { report(handlers_.pasteClicked); });
    connect(closeButton_, &QAbstractButton::clicked, this, [this] { report(handlers_.closeClicked); });

    if (!translucent_) {
        QPainterPath shape;
        // rect() is final here because the size was fixed above, so the mask needs no update
        // later.
        shape.addRoundedRect(QRectF(rect()), panelCornerRadius, panelCornerRadius);
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
}

TranscriptPopupPanel::~TranscriptPopupPanel() = default;

void TranscriptPopupPanel::fadeTo(double opacity, double seconds, std::function<void()> finished) {
    if (opacityAnimation_) {
        // Disconnecting first means the replaced fade neither sets the opacity again nor runs its
        // `finished`.
        opacityAnimation_->disconnect(this);
        opacityAnimation_->stop();
        opacityAnimation_->deleteLater();
        opacityAnimation_ = nullptr;
    }
    // 0.2 s gives 200 ms. Anything that rounds to 0, such as 0.0004 s, or is negative sets the
    // opacity at once and runs `finished` before fadeTo returns.
    const int milliseconds = static_cast<int>(std::lround(seconds * 1000.0));
    if (milliseconds <= 0) {
        setWindowOpacity(opacity);
        if (finished) {
            finished();
        }
        return;
    }
    auto* animation = new QVariantAnimation(this);
    // Starting from the present opacity avoids a jump: a fade-out stopped at 0.6 and replaced by a
    // fade to 1.0 goes on from 0.6.
    animation->setStartValue(windowOpacity());
    animation->setEndValue(opacity);
    animation->setDuration(milliseconds);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setWindowOpacity(value.toDouble()); });
    connect(animation, &QVariantAnimation::finished, this, [this, animation, finished = std::move(finished)] {
        // Cleared before `finished` runs, so a fadeTo called from there does not touch the
        // animation that has just ended.
        if (opacityAnimation_ == animation) {
            opacityAnimation_ = nullptr;
        }
        animation->deleteLater();
        if (finished) {
            finished();
        }
    });
    opacityAnimation_ = animation;
    animation->start();
}

bool TranscriptPopupPanel::event(QEvent* event) {
    // Enter and Leave of the window itself; moving onto a button inside is no leave.
    if (event->type() == QEvent::Enter) {
        report(handlers_.hoverEntered);
    } else if (event->type() == QEvent::Leave) {
        report(handlers_.hoverLeft);
    }
    return QWidget::event(event);
}

void TranscriptPopupPanel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1 px pen is centred on its path, so the half-pixel inset keeps the border inside the
    // window: at a width of 200 the path runs from 0.5 to 199.5 and the stroke covers 0 to 200.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, panelCornerRadius, panelCornerRadius);
    if (translucent_) {
        // Source mode overwrites the pixels, alpha included; painting transparent in SourceOver
        // would change nothing. The mode is then set back so the smoothed edge of the fill blends.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.fillPath(shape, grey(0.97, 0.96));
    } else {
        // No compositing: what is below cannot show through, so the panel is drawn solid.
        painter.fillRect(rect(), grey(0.97));
    }
    painter.setPen(QPen(QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.12f), 1.0));
    painter.drawPath(shape);
}

} // namespace sorvane
