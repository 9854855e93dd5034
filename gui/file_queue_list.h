#pragma once

#include <QListWidget>
#include <QStringList>
#include <functional>

namespace velkaro {

// The queue's list: extended selection, local files dropped onto it are handed to `on_drop`,
// and the Delete key hands over to `on_delete`.
class FileQueueList : public QListWidget {
  public:
    explicit FileQueueList(QWidget* parent = nullptr);

    std::function<void(const QStringList& paths)> on_drop;
    std::function<void()> on_delete;

    // Asks for `rows` lines of height and gives way down to `minimum_rows` when the window is
    // short.
    void set_rows(int rows, int minimum_rows);
    QSize sizeHint() const override;
    // While a run uses the queue, drops and the Delete key leave it alone.
    void set_locked(bool locked) { locked_ = locked; }
    bool locked() const { return locked_; }
    QSize minimumSizeHint() const override;

  protected:
    // Tabbing into the list selects its first row, so Delete works at once.
    void focusInEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // The empty list says how to fill it.
    void paintEvent(QPaintEvent* event) override;

  private:
    int preferred_height_ = 0;
    int minimum_height_ = 0;
    bool locked_ = false;
};

// The local file paths a drop carries, in its order; other URLs are left out.
QStringList local_paths(const QMimeData* mime);

}  // namespace velkaro
