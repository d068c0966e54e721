#pragma once

#include <QImage>

class QWidget;

namespace lumo::test_hooks {

// A picture of a window with a caption bar (icon and title) on top: offscreen and on a bare
// virtual display a window has no frame, and its title is part of what it shows.
QImage PictureWithCaption(QWidget& window);

// Saves that picture at `path` and prints the path on standard output, for whoever collects
// the pictures; says on standard error when it cannot be written. True when it was.
bool SavePicture(QWidget& window, const QString& path);

}  // namespace lumo::test_hooks
