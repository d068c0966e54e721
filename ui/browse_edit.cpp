#include "ui/browse_edit.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QStringList>

namespace lumo::ui {
namespace {

BrowseEdit::FilePicker& Picker() {
    static BrowseEdit::FilePicker picker;
    return picker;
}

}  // namespace

BrowseEdit::BrowseEdit(QWidget* parent)
    : QWidget(parent), edit_(new QLineEdit(this)), button_(new QToolButton(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(edit_, 1);
    layout->addWidget(button_);
    button_->setText(QStringLiteral("..."));
    button_->setAccessibleName(QStringLiteral("Browse"));
    button_->setVisible(false);
    setFocusProxy(edit_);
    connect(button_, &QToolButton::clicked, this, &BrowseEdit::Browse);
}

void BrowseEdit::EnableFileBrowseButton(const QString& /*defaultExtension*/,
                                        const QString& filter) {
    filter_ = QtFilter(filter);
    button_->setVisible(true);
}

QString BrowseEdit::QtFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList names;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) names << parts[i];
    return names.join(QStringLiteral(";;"));
}

void BrowseEdit::SetFilePickerForTesting(FilePicker picker) { Picker() = std::move(picker); }

void BrowseEdit::Browse() {
    const QString path = Picker() ? Picker()(this, filter_)
                                  : QFileDialog::getOpenFileName(this, QString(), Text(), filter_);
    if (!path.isEmpty()) SetText(path);
}

}  // namespace lumo::ui
