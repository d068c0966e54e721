/*
 * Draws a window's content below a caption bar painted from its icon and title, and saves the
 * result as an image file.
 */
#include "test_hooks/window_picture.h"

#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <cstdio>

namespace lumo::test_hooks {

QImage PictureWithCaption(QWidget& window) {
    const QPixmap content = window.grab();
    // With a font 16 pixels high the bar is 28: the icon gets 20 by 20 with 4 free above and
    // below, and the title starts at 32.
    const int bar = window.fontMetrics().height() + 12;
    QImage image(content.width(), content.height() + bar, QImage::Format_RGB32);
    image.fill(QColor(0x2b, 0x57, 0x9a));
    QPainter painter(&image);
    painter.drawPixmap(6, 4, window.windowIcon().pixmap(bar - 8, bar - 8));
    painter.setPen(Qt::white);
    painter.setFont(window.font());
    painter.drawText(QRect(bar + 4, 0, image.width() - bar, bar), Qt::AlignVCenter,
                     window.windowTitle());
    painter.drawPixmap(0, bar, content);
    return image;
}

bool SavePicture(QWidget& window, const QString& path) {
    if (!PictureWithCaption(window).save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    // Standard output into a pipe is buffered, so without the flush a reader would get the path
    // late.
    std::fflush(stdout);
    return true;
}

}  // namespace lumo::test_hooks
