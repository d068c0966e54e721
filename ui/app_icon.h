#pragma once

#include <QIcon>

namespace lumo::ui {

// The application icon of the Lumo programs, drawn at the usual sizes.
QIcon ApplicationIcon();

}  // namespace lumo::ui
