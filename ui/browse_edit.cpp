/*
 * Implements a line edit with a browse button whose choice replaces the edit's text.
 * EnableFileBrowseButton converts the filter once, stores it and reveals the button; a click runs
 * Browse, which gets a path from the installed picker or, without one, from a modal QFileDialog,
 * and writes it back through SetText.
 */
#include "ui/browse_edit.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QStringList>

namespace lumo::ui {
namespace {

// One picker serves every BrowseEdit in the process; while it is empty, Browse opens the real
// dialog.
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
    // Focus given to the composite widget goes to the edit, so callers can treat it as a plain
    // field.
    setFocusProxy(edit_);
    connect(button_, &QToolButton::clicked, this, &BrowseEdit::Browse);
}

void BrowseEdit::EnableFileBrowseButton(const QString& /*defaultExtension*/,
                                        const QString& filter) {
    filter_ = QtFilter(filter);
    button_->setVisible(true);
}

// Parts are taken in pairs of name and patterns, and a last name without patterns is dropped.
// "Text|*.txt;*.log|All|*.*||" gives "Text (*.txt *.log);;All (*)".
QString BrowseEdit::QtFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList entries;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        // Qt matches the patterns in an entry's last parentheses, and its "*.*" wants a dot
        // where the Windows one matches every name: the patterns go in a pair of their own,
        // which the dialog keeps out of sight, so the entry still reads as written.
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            pattern = pattern.trimmed();
            if (pattern == QStringLiteral("*.*")) pattern = QStringLiteral("*");
        }
        entries << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QStringLiteral(")");
    }
    return entries.join(QStringLiteral(";;"));
}

void BrowseEdit::ConfigureFileDialog(QFileDialog& dialog, const QString& qtFilter) {
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilter(qtFilter);
}

void BrowseEdit::SetFilePickerForTesting(FilePicker picker) {
    Picker() = std::move(picker);
}

void BrowseEdit::Browse() {
    QString path;
    if (Picker()) {
        path = Picker()(this, filter_);
    } else {
        QFileDialog dialog(this, QString(), Text());
        ConfigureFileDialog(dialog, filter_);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            path = dialog.selectedFiles().front();
        }
    }
    // Cancelling leaves the path empty, so the old text stays.
    if (!path.isEmpty()) SetText(path);
}

}  // namespace lumo::ui
