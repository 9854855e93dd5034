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

    // Asks a question with its answers as buttons, the first one the default; the index of the
    // answer given, or -1 when the box was closed without one.
    virtual int choose(QWidget* parent, const QString& title, const QString& text,
                       const QStringList& answers) {
        (void)parent;
        (void)title;
        (void)text;
        (void)answers;
        return -1;
    }

    // The chosen paths in the picker's order; empty when the operator chose nothing.
    virtual QStringList pick_files(QWidget* parent) = 0;
    // The same, opening at `start_dir` (empty: the picker's own choice).
    virtual QStringList pick_files(QWidget* parent, const QString& start_dir) {
        (void)start_dir;
        return pick_files(parent);
    }
    // One chosen file, or an empty text; by default the first of pick_files.
    virtual QString pick_file(QWidget* parent);
    // The chosen folder, or an empty text when the operator chose none.
    virtual QString pick_folder(QWidget* parent) = 0;
    // Asks for a secret (typed masked); an empty text when none was given.
    virtual QString ask_secret(QWidget* parent, const QString& title, const QString& label) {
        (void)parent;
        (void)title;
        (void)label;
        return {};
    }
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
    int choose(QWidget* parent, const QString& title, const QString& text,
               const QStringList& answers) override;
    QStringList pick_files(QWidget* parent) override;
    QStringList pick_files(QWidget* parent, const QString& start_dir) override;
    QString pick_file(QWidget* parent) override;
    QString pick_folder(QWidget* parent) override;
    bool open_folder(QWidget* parent, const QString& path) override;
    QString ask_secret(QWidget* parent, const QString& title, const QString& label) override;
};

}  // namespace velkaro
