// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>
#include <QTreeView>
#include <functional>
#include <vector>

#include "gui/transfer_model.h"

class QMimeData;
class QSortFilterProxyModel;

namespace velkaro {

// The table over a TransferModel: extended selection, a bar in the progress column, sorting by
// any column (the model keeps its own order; rows are always given as the model's), local files
// dropped onto it handed to `on_drop`, Delete, Enter and Ctrl+C handed to `on_delete`,
// `on_open` and `on_copy`, a right click to `on_menu`, and a hint when it is empty.
class FileQueueList : public QTreeView {
  public:
    explicit FileQueueList(TransferModel* model, QWidget* parent = nullptr);

    std::function<void(const QStringList& paths)> on_drop;
    std::function<void()> on_delete;
    std::function<void()> on_open;
    std::function<void()> on_copy;
    std::function<void(const QPoint& global_pos)> on_menu;

    TransferModel* transfers() const { return model_; }
    // Selected rows, highest first.
    std::vector<int> selected_rows() const;
    void select_row(int row);
    // The model's row shown at this index of the view, and back.
    int model_row(const QModelIndex& view_index) const;
    QModelIndex view_index(int model_row, int column = 0) const;
    // Keeps the row in view while it is being sent, unless people scrolled elsewhere (coming
    // back to it follows it again).
    void follow_row(int model_row);
    bool following() const { return following_; }

    // Asks for `rows` lines of height and gives way down to `minimum_rows` when the window is
    // short.
    void set_rows(int rows, int minimum_rows);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // While a run uses the queue, drops and the Delete key leave it alone.
    void set_locked(bool locked) { locked_ = locked; }
    bool locked() const { return locked_; }

  protected:
    void focusInEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    TransferModel* model_;
    QSortFilterProxyModel* proxy_;
    int followed_ = -1;
    bool following_ = true;
    bool scrolling_ = false;  // the view scrolls itself to the followed row
    int row_height_ = 0;
    int preferred_height_ = 0;
    int minimum_height_ = 0;
    bool locked_ = false;
};

// The local file paths a drop carries, in its order; other URLs are left out.
QStringList local_paths(const QMimeData* mime);

}  // namespace velkaro
