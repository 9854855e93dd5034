// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/file_queue_list.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QUrl>
#include <algorithm>

namespace velkaro {

namespace {

// The progress column as a bar with its figure.
class ProgressDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        item.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        // The row's background and selection, without its text.
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(2, 2, -2, -2);
        bar.minimum = 0;
        bar.maximum = 1000;
        bar.progress = static_cast<int>(index.data(Qt::UserRole).toDouble() * 10);
        bar.text = index.data(Qt::DisplayRole).toString();
        bar.textVisible = true;
        bar.state = option.state | QStyle::State_Horizontal;
        bar.palette = option.palette;
        bar.fontMetrics = option.fontMetrics;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
    }
};

}  // namespace

FileQueueList::FileQueueList(TransferModel* model, QWidget* parent)
    : QTreeView(parent), model_(model) {
    setModel(model_);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setItemsExpandable(false);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setItemDelegateForColumn(TransferModel::PROGRESS, new ProgressDelegate(this));
    QHeaderView* head = header();
    head->setStretchLastSection(true);
    head->setSectionResizeMode(QHeaderView::Interactive);
    const QFontMetrics fm = fontMetrics();
    const auto width_of = [&fm](const char* sample) {
        return fm.horizontalAdvance(QString::fromLatin1(sample)) + 24;
    };
    head->resizeSection(TransferModel::NAME, width_of("um-nome-de-arquivo-longo.iso"));
    head->resizeSection(TransferModel::SIZE, width_of("1023.99 MB"));
    head->resizeSection(TransferModel::STATUS, width_of("ja estava no servidor"));
    head->resizeSection(TransferModel::PROGRESS, width_of("100.0%-----"));
    head->resizeSection(TransferModel::SPEED, width_of("999.99 MB/s"));
    head->resizeSection(TransferModel::LEFT, width_of("99h59min"));
}

std::vector<int> FileQueueList::selected_rows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    return rows;
}

void FileQueueList::select_row(int row) {
    selectionModel()->select(model_->index(row, 0),
                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void FileQueueList::set_rows(int rows, int minimum_rows) {
    // Measured on the list's own font and style, header included.
    const int row_height = std::max(fontMetrics().height() + 6, 20);
    const int head = header()->sizeHint().height();
    preferred_height_ = head + row_height * rows + 2 * frameWidth();
    minimum_height_ = head + row_height * minimum_rows + 2 * frameWidth();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    setMaximumHeight(preferred_height_);
    updateGeometry();
}

QSize FileQueueList::sizeHint() const {
    QSize hint = QTreeView::sizeHint();
    if (preferred_height_ > 0) hint.setHeight(preferred_height_);
    return hint;
}

QSize FileQueueList::minimumSizeHint() const {
    QSize hint = QTreeView::minimumSizeHint();
    if (minimum_height_ > 0) hint.setHeight(minimum_height_);
    return hint;
}

void FileQueueList::focusInEvent(QFocusEvent* event) {
    const bool by_keyboard =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    if (by_keyboard && model_->count() > 0 && selectionModel()->selectedRows().isEmpty()) {
        setCurrentIndex(model_->index(0, 0));
        select_row(0);
    }
    QTreeView::focusInEvent(event);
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
    QTreeView::keyPressEvent(event);
}

void FileQueueList::paintEvent(QPaintEvent* event) {
    QTreeView::paintEvent(event);
    if (model_->count() > 0) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextWordWrap,
                     QStringLiteral("Arraste arquivos para esta janela ou use Adicionar Arquivos"));
}

}  // namespace velkaro
