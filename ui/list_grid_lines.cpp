/*
 * Adds grid lines to a tree view through a delegate that paints each cell normally, then draws its
 * bottom and right edges over it.
 */
#include "ui/list_grid_lines.h"

#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeView>

namespace lumo::ui {
namespace {

class GridLineDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Mid));
        // QRect's bottom and right are its last pixels, so both lines stay inside the cell.
        const QRect cell = option.rect;
        painter->drawLine(cell.bottomLeft(), cell.bottomRight());
        painter->drawLine(cell.topRight(), cell.bottomRight());
        painter->restore();
    }
};

}  // namespace

void ShowGridLines(QTreeView* list) {
    // The view does not own its delegate, so the list is made its parent.
    list->setItemDelegate(new GridLineDelegate(list));
}

}  // namespace lumo::ui
