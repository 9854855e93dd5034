// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/file_queue_list.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QUrl>
#include <algorithm>

namespace velkaro {

namespace {

// Every row as high as the view measures it, so that the rows it asks room for are the rows
// it shows.
class RowDelegate : public QStyledItemDelegate {
  public:
    // The height is copied here, so a later change of the list's row height would not reach a
    // delegate already made.
    RowDelegate(int row_height, QObject* parent)
        : QStyledItemDelegate(parent), row_height_(row_height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), row_height_};
    }

  private:
    int row_height_;
};

// The progress column as a bar with its figure.
class ProgressDelegate : public RowDelegate {
  public:
    using RowDelegate::RowDelegate;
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
        // The model's figure is a percentage, counted here in tenths: 45.67 becomes 456 of 1000.
        // The cast cuts instead of rounding, so 99.99 gives 999 and the bar is not yet full.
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

// The view shows a sorting proxy and not the model itself, so row numbers of the two differ once a
// column is sorted. Go through model_row() and view_index() to cross between them. The model is
// held as a plain pointer and read while painting, so it has to outlive the list.
FileQueueList::FileQueueList(TransferModel* model, QWidget* parent)
    : QTreeView(parent), model_(model), proxy_(new QSortFilterProxyModel(this)) {
    proxy_->setSourceModel(model_);
    // Sorts by the model's own sort values and not by the shown text, where "10" would come before
    // "9".
    proxy_->setSortRole(TransferModel::SORT_ROLE);
    // Rows move by themselves when their data changes, so a view row number is not worth keeping.
    proxy_->setDynamicSortFilter(true);
    setModel(proxy_);
    // Unsorted at first: the queue in its order above the history; a header click sorts.
    header()->setSortIndicator(-1, Qt::AscendingOrder);
    // Turning sorting on sorts at once by the header's indicator, which is why the indicator is
    // set to -1 beforehand.
    setSortingEnabled(true);
    // Lets a click on the header clear the sort, the way back to the queue's own order.
    header()->setSortIndicatorClearable(true);
    setRootIsDecorated(false);
    // Holds because both delegates answer with the same height; the view can then measure one row
    // for all.
    setUniformRowHeights(true);
    setItemsExpandable(false);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    // Set before the delegates are made, as they take the value in their constructors. A font 17
    // high gives rows of 23, one 12 high gives the minimum of 20.
    row_height_ = std::max(fontMetrics().height() + 6, 20);
    setItemDelegate(new RowDelegate(row_height_, this));
    // A column's delegate wins over the list's general one, so this column needs the row height
    // passed again.
    setItemDelegateForColumn(TransferModel::PROGRESS, new ProgressDelegate(row_height_, this));
    QHeaderView* head = header();
    head->setStretchLastSection(true);
    head->setSectionResizeMode(QHeaderView::Interactive);
    const QFontMetrics fm = fontMetrics();
    // Widths follow the font: the sample's width in pixels plus 24 for the cell's margins.
    const auto width_of = [&fm](const char* sample) {
        return fm.horizontalAdvance(QString::fromLatin1(sample)) + 24;
    };
    head->resizeSection(TransferModel::NAME, width_of("um-nome-de-arquivo-longo.iso"));
    head->resizeSection(TransferModel::SIZE, width_of("1023.99 MB"));
    head->resizeSection(TransferModel::PROGRESS, width_of("100.0%-----"));
    head->resizeSection(TransferModel::SPEED, width_of("999.99 MB/s"));
    head->resizeSection(TransferModel::LEFT, width_of("00:00:00"));
    head->resizeSection(TransferModel::STATUS,
                        width_of("tentando novamente em 8 s, tentativa 5 de 5"));
    // Scrolled by hand away from the row being sent: stop following it until it is seen again.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        // scrollTo() moves this same scroll bar, so without the scrolling_ test the list would
        // take its own scrolling for a person's. The range test covers a followed row that has
        // since left the model.
        if (scrolling_ || followed_ < 0 || followed_ >= model_->count()) return;
        const QRect row = visualRect(view_index(followed_));
        // A partly visible row is enough to start following again.
        following_ = viewport()->rect().intersects(row);
    });
}

// -1 stands for no row, as when the index comes from an empty part of the view.
int FileQueueList::model_row(const QModelIndex& index) const {
    return index.isValid() ? proxy_->mapToSource(index).row() : -1;
}

QModelIndex FileQueueList::view_index(int row, int column) const {
    return proxy_->mapFromSource(model_->index(row, column));
}

// The row is remembered even while following is off, because the scroll handler needs it to notice
// that the row is back in view. A row outside the model, such as -1, follows nothing.
void FileQueueList::follow_row(int row) {
    followed_ = row;
    if (!following_ || row < 0 || row >= model_->count()) return;
    scrolling_ = true;
    scrollTo(view_index(row), QAbstractItemView::EnsureVisible);
    // Can be cleared right here because the scroll bar reports its new value during scrollTo(),
    // not later.
    scrolling_ = false;
}

std::vector<int> FileQueueList::selected_rows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.push_back(model_row(index));
    // The selection comes in no useful order and the proxy may have sorted the view. Highest first
    // lets a caller remove the rows one by one: with 7, 4, 1, taking out 7 leaves 4 and 1 where
    // they were.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    return rows;
}

// Adds to the selection: rows already selected stay so, and the current index does not move.
void FileQueueList::select_row(int row) {
    selectionModel()->select(view_index(row),
                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void FileQueueList::set_rows(int rows, int minimum_rows) {
    // Measured on the list's own font and style, header included.
    // The header, the rows, the frame (with the focus border around it) and room for a
    // horizontal scroll bar when the columns are wider than the view.
    ensurePolished();
    const int head = header()->sizeHint().height();
    // With a header of 24, rows of 20, a frame of 2 and a scroll bar of 16, the extras are 4 + 4 +
    // 16 = 24 and eight rows ask for 24 + 160 + 24 = 208.
    const int extras = 2 * frameWidth() + 4 + style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    preferred_height_ = head + row_height_ * rows + extras;
    minimum_height_ = head + row_height_ * minimum_rows + extras;
    // Grows with the window: the table is what people watch.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Tells the parent layout to ask for the hints again, as it may have kept the old ones.
    updateGeometry();
}

QSize FileQueueList::sizeHint() const {
    QSize hint = QTreeView::sizeHint();
    // Zero until set_rows() is called; the usual hint stands until then.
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
    // Only Tab and Shift+Tab pick a row: a mouse click chooses its own, and a selection already
    // made is left as it is.
    if (by_keyboard && model_->count() > 0 && selectionModel()->selectedRows().isEmpty()) {
        // Taken from the proxy directly, to get the first row as shown; view_index(0) would give
        // the model's first row, which may stand elsewhere after sorting.
        setCurrentIndex(proxy_->index(0, 0));
        selectionModel()->select(proxy_->index(0, 0),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    QTreeView::focusInEvent(event);
}

// The drag and drop handlers read an empty list as nothing to take, so null data, data without
// URLs and purely remote URLs are all refused alike.
QStringList local_paths(const QMimeData* mime) {
    QStringList paths;
    if (mime == nullptr || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) paths.append(url.toLocalFile());
    }
    return paths;
}

// The base class is not called, since it would ask the model whether it takes the data.
void FileQueueList::dragEnterEvent(QDragEnterEvent* event) {
    if (locked_ || local_paths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void FileQueueList::dragMoveEvent(QDragMoveEvent* event) {
    // Tested again at each move, because the list can be locked while the drag is already over it.
    if (locked_ || local_paths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void FileQueueList::dropEvent(QDropEvent* event) {
    const QStringList paths = local_paths(event->mimeData());
    // The last check before the paths are handed on, for a lock set between the last move and the
    // drop.
    if (locked_ || paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    if (on_drop) on_drop(paths);
}

void FileQueueList::keyPressEvent(QKeyEvent* event) {
    // Keypad keys carry a modifier of their own; without it the keypad's Enter and Del count as
    // plain keys.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_Delete && mods == Qt::NoModifier) {
        // While locked the key does nothing, yet it is still accepted so that it goes no further.
        if (on_delete && !locked_) on_delete();
        event->accept();
        return;
    }
    // With no on_open set, Enter falls through to the view's usual handling.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        mods == Qt::NoModifier && on_open) {
        on_open();
        event->accept();
        return;
    }
    // Comes before the base class, which would copy just the current cell's text.
    if (event->matches(QKeySequence::Copy) && on_copy) {
        on_copy();
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void FileQueueList::contextMenuEvent(QContextMenuEvent* event) {
    // The row under the pointer joins the selection the menu acts on.
    const QModelIndex at = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    // A right click inside a selection of several rows keeps them all; one on an unselected row
    // replaces the selection, and one on empty space changes nothing.
    if (at.isValid() && !selectionModel()->isRowSelected(at.row(), at.parent())) {
        selectionModel()->select(at,
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        setCurrentIndex(at);
    }
    if (on_menu) on_menu(event->globalPos());
    event->accept();
}

void FileQueueList::paintEvent(QPaintEvent* event) {
    // The base class paints first, so the hint lies on top of the empty table.
    QTreeView::paintEvent(event);
    if (model_->count() > 0) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextWordWrap,
                     QStringLiteral("Arraste arquivos para esta janela ou use Adicionar Arquivos"));
}

}  // namespace velkaro
