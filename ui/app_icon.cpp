/*
 * Paints the application's icon in code, so no image file is needed, and keeps the result for
 * later calls.
 */
#include "ui/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace lumo::ui {
namespace {

// A rounded tile with a stylised headset visor: two lenses joined by a bridge.
QPixmap DrawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QLinearGradient background(0, 0, s, s);
    background.setColorAt(0.0, QColor(0x2F, 0x80, 0xED));
    background.setColorAt(1.0, QColor(0x56, 0x2C, 0xC8));
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.2, s * 0.2);

    QPainterPath visor;
    // Measures are fractions of the side, so each size has the same proportions. Margins of 0.14
    // on both sides of a 0.72 width centre the bar; at 256 pixels it is about 184 wide.
    visor.addRoundedRect(QRectF(s * 0.14, s * 0.32, s * 0.72, s * 0.36), s * 0.14, s * 0.14);
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawPath(visor);
    p.setBrush(QColor(0x1B, 0x2A, 0x4A));
    p.drawEllipse(QPointF(s * 0.34, s * 0.5), s * 0.1, s * 0.1);
    p.drawEllipse(QPointF(s * 0.66, s * 0.5), s * 0.1, s * 0.1);
    return pixmap;
}

}  // namespace

QIcon ApplicationIcon() {
    // Built on the first call, which must come after the QApplication exists, as QPixmap needs it.
    static const QIcon icon = [] {
        QIcon built;
        for (int size : {16, 24, 32, 48, 64, 128, 256}) built.addPixmap(DrawIcon(size));
        return built;
    }();
    return icon;
}

}  // namespace lumo::ui
