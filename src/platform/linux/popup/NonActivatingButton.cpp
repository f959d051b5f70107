/*
 * Paints a flat button from its Look and shows the pressed state through colour alone. Qt's button
 * base class tracks the press and reports the click; the constructor fixes the title, font and
 * focus policy.
 */
#include "platform/linux/popup/NonActivatingButton.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace sorvane {

NonActivatingButton::NonActivatingButton(const QString& title, const Look& look, QWidget* parent)
    : QAbstractButton(parent), look_(look) {
    setText(title);
    setFocusPolicy(Qt::NoFocus);
    QFont titleFont = font();
    titleFont.setPixelSize(look_.fontPixels);
    setFont(titleFont);
}

void NonActivatingButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pressed button darkens a little, so the click is seen.
    const int darker = isDown() ? 112 : 100;
    if (look_.background.alpha() > 0) {
        // A pen is centred on its path, so half the border width is taken off each side: a border
        // of 2 moves the box in by 1 and stays inside the widget.
        const double inset = look_.borderWidth / 2.0;
        const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
        QPainterPath shape;
        shape.addRoundedRect(box, look_.cornerRadius, look_.cornerRadius);
        // A factor of 100 leaves the colour unchanged.
        painter.fillPath(shape, look_.background.darker(darker));
        if (look_.borderWidth > 0.0) {
            painter.setPen(QPen(look_.border, look_.borderWidth));
            painter.drawPath(shape);
        }
    }
    QColor titleColour = look_.title;
    if (isDown()) {
        // An opacity of 0.5 becomes 0.8 while pressed; from 0.625 upwards it is fully opaque.
        titleColour.setAlphaF(std::min(1.0f, titleColour.alphaF() * 1.6f));
    }
    painter.setPen(titleColour);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace sorvane
