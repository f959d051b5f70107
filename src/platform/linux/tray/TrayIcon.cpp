#include "platform/linux/tray/TrayIcon.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace sorvane {

namespace {

constexpr int iconSize = 64;

/// A colour-emoji font that has every code point of `text`, or an empty family.
QString emojiFamilyFor(const QString& text) {
    for (const QString& family : QFontDatabase::families()) {
        if (!family.contains("Emoji", Qt::CaseInsensitive)) {
            continue;
        }
        const QFontMetrics metrics{QFont(family)};
        bool all = true;
        for (const char32_t codePoint : text.toUcs4()) {
            all = all && (codePoint == 0xFE0F || metrics.inFontUcs4(codePoint));
        }
        if (all) {
            return family;
        }
    }
    return {};
}

void drawMicrophone(QPainter& painter) {
    const QColor ink(235, 235, 235);
    painter.setPen(QPen(ink, 5, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(ink);
    painter.drawRoundedRect(QRectF(22, 6, 20, 34), 10, 10);
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(14, 16, 36, 34), 200 * 16, 140 * 16);
    painter.drawLine(QPointF(32, 50), QPointF(32, 58));
    painter.drawLine(QPointF(22, 58), QPointF(42, 58));
}

void drawSpeechBalloon(QPainter& painter) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(90, 160, 255));
    QPainterPath balloon;
    balloon.addRoundedRect(QRectF(6, 8, 52, 36), 12, 12);
    QPainterPath tail;
    tail.moveTo(18, 40);
    tail.lineTo(14, 58);
    tail.lineTo(32, 42);
    tail.closeSubpath();
    painter.drawPath(balloon.united(tail));
}

} // namespace

QIcon makeTrayIcon(const std::string& title) {
    const QString text = QString::fromStdString(title);
    QPixmap pixmap(iconSize, iconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (const QString family = emojiFamilyFor(text); !family.isEmpty()) {
        QFont font(family);
        font.setPixelSize(iconSize * 3 / 4);
        painter.setFont(font);
        painter.drawText(pixmap.rect(), Qt::AlignCenter, text);
    } else if (title == "💬") {
        drawSpeechBalloon(painter);
    } else {
        drawMicrophone(painter);
    }
    painter.end();
    return QIcon(pixmap);
}

} // namespace sorvane
