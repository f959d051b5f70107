#include "platform/linux/tray/TrayIcon.h"

#include <QByteArray>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <string_view>

namespace sorvane {

namespace embedded {
extern const std::string_view applicationIconSvg;
} // namespace embedded

namespace {

constexpr const char* conversationTitle = "💬";
/// The sizes panels ask for (16 to 24 on most, 32 to 64 on large or scaled panels).
constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64};

/// The conversation badge, drawn on the icon's 24-unit grid: a blue balloon with a white rim, so
/// it stands apart from the teal disc, with its tail towards the lower left.
void drawConversationBadge(QPainter& painter, int size) {
    painter.save();
    painter.scale(size / 24.0, size / 24.0);
    QPainterPath balloon;
    balloon.addRoundedRect(QRectF(10.5, 10, 13, 9.5), 3.5, 3.5);
    QPainterPath tail;
    tail.moveTo(13.5, 18.5);
    tail.lineTo(12, 23.25);
    tail.lineTo(18, 18.5);
    tail.closeSubpath();
    const QPainterPath shape = balloon.united(tail);
    painter.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(QColor(0x25, 0x6f, 0xeb));
    painter.drawPath(shape);
    painter.restore();
}

} // namespace

QPixmap renderTrayIcon(const std::string& title, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer renderer(QByteArray::fromRawData(
        embedded::applicationIconSvg.data(), static_cast<qsizetype>(embedded::applicationIconSvg.size())));
    renderer.render(&painter, QRectF(0, 0, size, size));
    if (title == conversationTitle) {
        drawConversationBadge(painter, size);
    }
    painter.end();
    return pixmap;
}

QIcon makeTrayIcon(const std::string& title) {
    QIcon icon;
    for (const int size : iconSizes) {
        icon.addPixmap(renderTrayIcon(title, size));
    }
    return icon;
}

} // namespace sorvane
