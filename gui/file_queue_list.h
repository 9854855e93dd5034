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
    QSize minimumSizeHint() const override;

  protected:
    // Tabbing into the list selects its first row, so Delete works at once.
    void focusInEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    int preferred_height_ = 0;
    int minimum_height_ = 0;
};

// The local file paths a drop carries, in its order; other URLs are left out.
QStringList local_paths(const QMimeData* mime);

}  // namespace velkaro
