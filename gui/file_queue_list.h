// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>
#include <QTreeView>
#include <functional>
#include <vector>

#include "gui/transfer_model.h"

class QMimeData;

namespace velkaro {

// The table over a TransferModel: extended selection, a bar in the progress column, local files
// dropped onto it handed to `on_drop`, Delete handed to `on_delete`, and a hint when it is empty.
class FileQueueList : public QTreeView {
  public:
    explicit FileQueueList(TransferModel* model, QWidget* parent = nullptr);

    std::function<void(const QStringList& paths)> on_drop;
    std::function<void()> on_delete;

    TransferModel* transfers() const { return model_; }
    // Selected rows, highest first.
    std::vector<int> selected_rows() const;
    void select_row(int row);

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
    void paintEvent(QPaintEvent* event) override;

  private:
    TransferModel* model_;
    int preferred_height_ = 0;
    int minimum_height_ = 0;
    bool locked_ = false;
};

// The local file paths a drop carries, in its order; other URLs are left out.
QStringList local_paths(const QMimeData* mime);

}  // namespace velkaro
