#pragma once

#include <QImage>

class QWidget;

namespace lumo::ui {

// A picture of a window with a caption bar (icon and title) on top: offscreen and on a bare
// virtual display a window has no frame, and its title is part of what it shows.
QImage PictureWithCaption(QWidget& window);

}  // namespace lumo::ui
