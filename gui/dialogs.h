#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace velkaro {

// Everything the panels ask of the operator goes through here, so the programs show real boxes
// and pickers while tests record what would have been shown.
class Dialogs {
  public:
    virtual ~Dialogs() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;

    // The chosen paths in the picker's order; empty when the operator chose nothing.
    virtual QStringList pick_files(QWidget* parent) = 0;
    // One chosen file, or an empty text; by default the first of pick_files.
    virtual QString pick_file(QWidget* parent);
    // The chosen folder, or an empty text when the operator chose none.
    virtual QString pick_folder(QWidget* parent) = 0;
    // Shows a folder in the desktop's file manager; false when that could not be done.
    virtual bool open_folder(QWidget* parent, const QString& path) {
        (void)parent;
        (void)path;
        return false;
    }
};

// Modal message boxes and the system's file and folder pickers.
class QtDialogs : public Dialogs {
  public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    QStringList pick_files(QWidget* parent) override;
    QString pick_file(QWidget* parent) override;
    QString pick_folder(QWidget* parent) override;
    bool open_folder(QWidget* parent, const QString& path) override;
};

}  // namespace velkaro
