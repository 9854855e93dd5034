#include "gui/file_queue_list.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

namespace velkaro {

FileQueueList::FileQueueList(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
}

void FileQueueList::set_rows(int rows, int minimum_rows) {
    // Measured on a sample row of the list's own font and style; called while the list is empty.
    addItem(QStringLiteral("0"));
    const int row_height = sizeHintForRow(0);
    delete takeItem(count() - 1);
    preferred_height_ = row_height * rows + 2 * frameWidth();
    minimum_height_ = row_height * minimum_rows + 2 * frameWidth();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    setMaximumHeight(preferred_height_);
    updateGeometry();
}

QSize FileQueueList::sizeHint() const {
    QSize hint = QListWidget::sizeHint();
    if (preferred_height_ > 0) hint.setHeight(preferred_height_);
    return hint;
}

QSize FileQueueList::minimumSizeHint() const {
    QSize hint = QListWidget::minimumSizeHint();
    if (minimum_height_ > 0) hint.setHeight(minimum_height_);
    return hint;
}

void FileQueueList::focusInEvent(QFocusEvent* event) {
    const bool by_keyboard =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    if (by_keyboard && count() > 0 && selectedItems().isEmpty()) setCurrentRow(0);
    QListWidget::focusInEvent(event);
}

QStringList local_paths(const QMimeData* mime) {
    QStringList paths;
    if (mime == nullptr || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) paths.append(url.toLocalFile());
    }
    return paths;
}

void FileQueueList::dragEnterEvent(QDragEnterEvent* event) {
    if (locked_ || local_paths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void FileQueueList::dragMoveEvent(QDragMoveEvent* event) {
    if (locked_ || local_paths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void FileQueueList::dropEvent(QDropEvent* event) {
    const QStringList paths = local_paths(event->mimeData());
    if (locked_ || paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    if (on_drop) on_drop(paths);
}

void FileQueueList::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (on_delete && !locked_) on_delete();
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void FileQueueList::paintEvent(QPaintEvent* event) {
    QListWidget::paintEvent(event);
    if (count() > 0) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextWordWrap,
                     QStringLiteral("Arraste arquivos para esta janela ou use Adicionar Arquivos"));
}

}  // namespace velkaro
