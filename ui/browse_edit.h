#pragma once

#include <QFileDialog>
#include <QLineEdit>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>

namespace lumo::ui {

// A single-line edit with a browse button at its right end. The button opens a file-open
// dialog once file browsing is enabled; the chosen path replaces the edit's text.
class BrowseEdit : public QWidget {
    Q_OBJECT
  public:
    explicit BrowseEdit(QWidget* parent = nullptr);

    // `filter` in the "Name|pattern|Name|pattern||" form; an empty default extension is allowed.
    void EnableFileBrowseButton(const QString& defaultExtension, const QString& filter);

    QLineEdit* Edit() const { return edit_; }
    QToolButton* BrowseButton() const { return button_; }
    QString Text() const { return edit_->text(); }
    void SetText(const QString& text) { edit_->setText(text); }

    // The Qt form of a "Name|pattern|...||" filter: "Name (patterns);;...", each pattern
    // matching what it matches on Windows ("*.*" every name).
    static QString QtFilter(const QString& filter);
    // Sets up a file-open dialog for one existing file with that filter, shown by name only.
    static void ConfigureFileDialog(QFileDialog& dialog, const QString& qtFilter);

    // Tests replace the dialog with a function that returns the chosen path (empty: cancelled).
    using FilePicker = std::function<QString(QWidget* owner, const QString& filter)>;
    static void SetFilePickerForTesting(FilePicker picker);

  private:
    void Browse();

    QLineEdit* edit_;
    QToolButton* button_;
    QString filter_;
};

}  // namespace lumo::ui
