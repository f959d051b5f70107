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

/// The activity dot on the 24-unit grid, at the upper right: red while recording, amber while
/// processing.
void drawActivityDot(QPainter& painter, int size, StatusActivity activity) {
    if (activity == StatusActivity::idle) {
        return;
    }
    painter.save();
    painter.scale(size / 24.0, size / 24.0);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(activity == StatusActivity::recording ? QColor(0xe5, 0x39, 0x35)
                                                           : QColor(0xf5, 0xa6, 0x23));
    painter.drawEllipse(QPointF(18.5, 5.5), 4.75, 4.75);
    painter.restore();
}

} // namespace

QPixmap renderTrayIcon(const std::string& title, int size, StatusActivity activity) {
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
    drawActivityDot(painter, size, activity);
    painter.end();
    return pixmap;
}

QIcon makeTrayIcon(const std::string& title, StatusActivity activity) {
    QIcon icon;
    for (const int size : iconSizes) {
        icon.addPixmap(renderTrayIcon(title, size, activity));
    }
    return icon;
}

} // namespace sorvane
