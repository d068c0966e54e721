#pragma once

class QTreeView;

namespace lumo::ui {

// Draws a thin line below and to the right of every cell of `list`, so a report list shows
// its rows and columns as a grid. Lives as long as the list.
void ShowGridLines(QTreeView* list);

}  // namespace lumo::ui
