// The Qt host's list (see qt_list.h): its model of plain rows and the view
// that lays them out from their kept heights.
#include "platform/ui/qt/qt_list.h"

#include <algorithm>
#include <optional>

#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHoverEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QStylePainter>

#include "platform/ui/qt/qt_internal.h"

namespace orbisk::ui::qt_detail {

// ---- the model ----

int RowModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }

// Answers an invalid index for a parent, a second column or a row out of range, so callers may
// pass a computed row. usable() builds on this: flags() of an invalid index has no ItemIsEnabled,
// so a row outside the list counts as not usable.
QModelIndex RowModel::index(int row, int column, const QModelIndex& parent) const {
    if (parent.isValid() || column != 0 || row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return {};
    return createIndex(row, 0);
}

QVariant RowModel::data(const QModelIndex& index, int role) const {
    // An index does not follow the rows unless it is a persistent one, so its row may lie past the
    // end after rows were removed; it then yields an empty value.
    if (!index.isValid() || index.model() != this || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    const Row& r = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return r.text;
    case kKeyRole: return r.key;
    // An unset size must come out as an empty QVariant: Qt's standard delegate takes a set one as
    // the answer and computes a size itself otherwise.
    case Qt::SizeHintRole: return r.size.isValid() ? QVariant(r.size) : QVariant();
    default: return {};
    }
}

Qt::ItemFlags RowModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::ItemIsDropEnabled;  // rows are dropped between rows, not onto them
    if (static_cast<std::size_t>(index.row()) >= rows_.size()) return Qt::NoItemFlags;
    if (rows_[static_cast<std::size_t>(index.row())].key.isEmpty()) return Qt::ItemIsEnabled;  // a header or a row without id
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled;
}

// `destination` counts rows as they stand before the move and names the row the block lands in
// front of; n means the end. With A B C D, moving row 0 to destination 3 gives B C A D, and moving
// row 3 to destination 1 gives A D B C.
bool RowModel::moveRows(const QModelIndex& source, int row, int count, const QModelIndex& target, int destination) {
    const int n = static_cast<int>(rows_.size());
    if (source.isValid() || target.isValid() || count <= 0 || row < 0 || row + count > n || destination < 0 || destination > n)
        return false;
    // Both edges of the block count as its present place: for one row at 2, the destinations 2 and
    // 3 change nothing. beginMoveRows refuses such a move as well.
    if (destination >= row && destination <= row + count) return false;  // already there
    if (!beginMoveRows(QModelIndex(), row, row + count - 1, QModelIndex(), destination)) return false;
    const auto first = rows_.begin() + row;
    const auto last = first + count;
    // Moving up, the rows between the destination and the block slide down behind it; moving down,
    // the rows after the block slide up before it. Either way one rotation keeps the order inside
    // the block.
    if (destination < row) std::rotate(rows_.begin() + destination, first, last);
    else std::rotate(first, last, rows_.begin() + destination);
    // Sends rowsMoved, on which RowList lays out at once from the new order, so the rows must be
    // in their final places by now.
    endMoveRows();
    return true;
}

// Replaces all rows from `at` on by `fresh`: overwrites where old and new overlap, then adds or
// removes at the end. With 5 rows and at 2, four fresh rows overwrite rows 2 to 4 and add row 5;
// one fresh row overwrites row 2 and removes rows 3 and 4. Persistent indexes in the overlap keep
// their row number, whatever row is now there; rearrange_from() makes them follow their rows
// instead. `fresh` is left empty.
void RowModel::replace_from(std::size_t at, std::vector<Row>& fresh) {
    const std::size_t before = rows_.size();
    at = std::min(at, before);
    const std::size_t after = at + fresh.size();
    const std::size_t in_place = std::min(before, after);
    std::size_t next = 0;
    // Without an overlap (an append, or no fresh rows) there is nothing to report as changed, and
    // the range at to in_place - 1 would run backwards.
    if (at < in_place) {
        for (std::size_t i = at; i < in_place; ++i) rows_[i] = std::move(fresh[next++]);
        Q_EMIT dataChanged(index(static_cast<int>(at)), index(static_cast<int>(in_place - 1)));
    }
    if (after > before) {
        beginInsertRows(QModelIndex(), static_cast<int>(before), static_cast<int>(after - 1));
        rows_.insert(rows_.end(), std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(next)),
                     std::make_move_iterator(fresh.end()));
        endInsertRows();
    } else if (after < before) {
        // Announced while the rows are still there, because views look at the doomed rows to move
        // the current index off them.
        beginRemoveRows(QModelIndex(), static_cast<int>(after), static_cast<int>(before - 1));
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(after), rows_.end());
        endRemoveRows();
    }
    fresh.clear();
}

// Builds the rows from `at` on anew: each entry of `from` is the present number of a row to keep,
// or kFresh for the next of `fresh`; rows not listed are dropped. With A B C D, at 1 and from {3,
// kFresh, 1}, the result is A D X B and moved_to is {3, -1, 1}. Kept rows must be numbered `at` or
// higher and listed once, since each is moved out of rows_, and `fresh` must hold a row for each
// kFresh.
void RowModel::rearrange_from(std::size_t at, const std::vector<std::size_t>& from, std::vector<Row>& fresh) {
    at = std::min(at, rows_.size());
    // Sent before any row moves: the selection model answers it by turning its ranges into
    // persistent indexes, which are then carried over below with the others.
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::NoLayoutChangeHint);
    std::vector<int> moved_to(rows_.size() - at, -1);  // per row shown from `at` on: its new place, -1 dropped
    std::vector<Row> next;
    next.reserve(at + from.size());
    next.insert(next.end(), std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(at)));
    std::size_t taken = 0;
    for (std::size_t shown : from) {
        if (shown == kFresh) {
            next.push_back(std::move(fresh[taken++]));
        } else {
            // The size before the push is the row's new number; moved_to counts from `at`, hence
            // the subtraction.
            moved_to[shown - at] = static_cast<int>(next.size());
            next.push_back(std::move(rows_[shown]));
        }
    }
    // Comes before the remapping below, because index() checks its row against the size of rows_.
    rows_.swap(next);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    // Selection, current row and hover follow their rows here: rows before `at` keep their index,
    // moved ones get their new number, and dropped ones become invalid.
    for (const QModelIndex& index : before) {
        const auto row = static_cast<std::size_t>(index.row());
        if (row < at) after.push_back(index);
        else if (row - at < moved_to.size() && moved_to[row - at] >= 0) after.push_back(this->index(moved_to[row - at]));
        else after.push_back(QModelIndex());
    }
    changePersistentIndexList(before, after);
    // Set before the signal, since the view's layoutChanged handler reads it through
    // rearranged_from() during the emit.
    rearranged_from_ = at;
    Q_EMIT layoutChanged({}, QAbstractItemModel::NoLayoutChangeHint);
    fresh.clear();
}

// ---- the view ----

namespace {

// A scroll bar drawn again only when its look changes: a list that grows
// changes the bar's range with each page, but once the handle is at its
// least length the bar looks the same, and drawing it is not free (the
// style fills it in parallel strips on a thread pool).
class SteadyScrollBar final : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

protected:
    // The base class asks for a repaint on each change, so returning early saves one. The new
    // range or steps are already stored, so look() describes the bar as it would be drawn now.
    // Value changes and changes before the first paint go to the base class.
    void sliderChange(SliderChange change) override {
        if ((change == SliderRangeChange || change == SliderStepsChange) && drawn_ && look() == *drawn_) return;
        QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent* event) override {
        // Recorded while painting rather than on a change, so later comparisons are against what
        // is on the screen.
        drawn_ = look();
        QScrollBar::paintEvent(event);
    }

private:
    // What decides the bar's picture, leaving out the range's own numbers: with the handle at its
    // least length and the value at 0, ranges of 10000 and 20000 compare equal. The ends count
    // separately because a style may draw the arrow there as disabled.
    struct Look {
        QRect rect, handle;
        QStyle::State state;
        bool at_start = false, at_end = false, empty = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        option.subControls = QStyle::SC_All;
        return {option.rect, style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this), option.state,
                value() == minimum(), value() == maximum(), minimum() == maximum()};
    }
    std::optional<Look> drawn_;
};

} // namespace

RowList::RowList(QWidget* parent) : QListView(parent), model_(new RowModel(this)) {
    // Calls reset(), which already lays out through this class's override, so tops_ needs its
    // first entry before this body runs. It also connects the base view's slots to the model
    // first, so they run before the handlers connected below.
    setModel(model_);
    // The view's own handling of its bars (fetching more at the end, the
    // row under the pointer after a scroll) goes with them to the new ones.
    setVerticalScrollBar(new SteadyScrollBar(Qt::Vertical, this));
    setHorizontalScrollBar(new SteadyScrollBar(Qt::Horizontal, this));
    QObject::connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, &RowList::verticalScrollbarAction);
    QObject::connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &RowList::verticalScrollbarValueChanged);
    QObject::connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this, &RowList::horizontalScrollbarAction);
    QObject::connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &RowList::horizontalScrollbarValueChanged);
    // Inserted rows are laid out by rowsInserted; removed and moved ones here.
    QObject::connect(model_, &QAbstractItemModel::rowsRemoved, this,
                     [this](const QModelIndex&, int first, int) { laid_out_from(static_cast<std::size_t>(first)); });
    // `to` is a position from before the move, so the smaller of the two is the first row whose
    // top can change: row 5 moved before row 2 lays out from 2, row 1 moved before row 4 from 1.
    QObject::connect(model_, &QAbstractItemModel::rowsMoved, this, [this](const QModelIndex&, int start, int, const QModelIndex&, int to) {
        laid_out_from(static_cast<std::size_t>(std::min(start, to)));
    });
    // Rows merged in: laid out at once from the first that moved.
    QObject::connect(model_, &QAbstractItemModel::layoutChanged, this,
                     [this] { laid_out_from(model_->rearranged_from()); });
}

// Takes the size kept in the model where there is one; asking the delegate is the slower way, and
// laid_out_from() calls this for every row it lays out.
int RowList::row_height(std::size_t at) const {
    const QSize size = model_->row(at).size;
    if (size.isValid()) return size.height();
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QModelIndex index = model_->index(static_cast<int>(at));
    return itemDelegateForIndex(index)->sizeHint(option, index).height();
}

// At least the view's width, so that a row's background and selection reach its right edge even
// when the texts are short.
int RowList::row_width() const { return std::max(widest_, viewport()->width()); }

// Rebuilds tops_ from row `first` on. tops_ has one entry more than there are rows: entry i is the
// top of row i and the last one the total height. Heights 20, 20 and 30 give 0, 20, 40, 70; if row
// 1 grows to 25, the entries 0 and 20 stay and 45 and 75 follow. Each change of rows or sizes has
// to end up here, as painting, hit tests and scrolling read tops_ alone.
void RowList::laid_out_from(std::size_t first) {
    const std::size_t n = model_->size();
    // The running sum can continue only from an entry that exists, so `first` is held to the rows
    // laid out so far, and to n when rows have gone.
    first = std::min({first, tops_.size() - 1, n});
    const bool appended = first == tops_.size() - 1;  // the rows before stay as they were
    tops_.resize(first + 1);
    tops_.reserve(n + 1);
    for (std::size_t i = first; i < n; ++i) tops_.push_back(tops_.back() + row_height(i));
    const int old_width = row_width();
    // After a pure append the widest row can only be beaten by a new one. Otherwise it may have
    // gone or shrunk, so all rows are looked at again. A row without a kept size has width -1 and
    // does not count.
    if (!appended) widest_ = 0;
    for (std::size_t i = appended ? first : 0; i < n; ++i) widest_ = std::max(widest_, model_->row(i).size.width());
    // Taken with the new tops_ but the scroll value as it was, so a difference after
    // updateGeometries() means that the scroll value was changed.
    const int old_top = verticalOffset();
    updateGeometries();  // may move the scroll value, which scrolls what is shown
    // Draw again only what changed in view: the rows from `first` down, or
    // all when rows above the view moved or every row's width changed.
    const QRect area = viewport()->rect();
    // Negative when the first changed row starts above the view; what is shown may then have
    // shifted as a whole.
    const int top = tops_[first] - verticalOffset();
    if (row_width() != old_width || (!appended && (top < 0 || verticalOffset() != old_top))) {
        viewport()->update();
    } else if (top <= area.bottom()) {
        viewport()->update(QRect(area.left(), std::max(top, area.top()), area.width(), area.bottom() - std::max(top, area.top()) + 1));
    }
    // What is on its way to the screen now matches these offsets, so the next scrollContentsBy()
    // must measure from them. When scrolling by rows, the offset can change here without any
    // change of the bar's value.
    shown_dx_ = horizontalOffset();
    shown_dy_ = verticalOffset();
}

void RowList::doItemsLayout() {
    // tops_ takes the place of QListView's own item layout, so QListView's version of this method
    // is passed over and the one of its base class called.
    laid_out_from(0);
    QAbstractItemView::doItemsLayout();  // ends a delayed layout; draws everything
}

void RowList::reset() {
    QListView::reset();
    laid_out_from(0);
}

void RowList::rowsInserted(const QModelIndex& parent, int start, int end) {
    // Passes over QListView's version, which would drop its layout and schedule a whole new one;
    // here the cost is that of the rows from `start` on.
    QAbstractItemView::rowsInserted(parent, start, end);
    laid_out_from(static_cast<std::size_t>(start));
}

void RowList::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    // tops_ is left alone, as the rows are still in the model; the rowsRemoved handler lays out
    // once they are gone.
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
}

void RowList::dataChanged(const QModelIndex& first, const QModelIndex& last, const QList<int>& roles) {
    QAbstractItemView::dataChanged(first, last, roles);
    // A changed row may have another height, which moves everything below it, so the layout runs
    // to the end and not just to `last`.
    if (first.isValid()) laid_out_from(static_cast<std::size_t>(first.row()));
}

// Takes y in the list's own coordinates, with the scroll offset added, and answers -1 outside the
// rows. With tops 0, 20, 40, 70, y = 20 finds the entry 40 and so row 1; y = 70 is past the end. A
// row of no height is never found, since the search goes past equal tops.
int RowList::row_at(int y) const {
    if (y < 0 || tops_.size() < 2 || y >= tops_.back()) return -1;
    return static_cast<int>(std::upper_bound(tops_.begin(), tops_.end(), y) - tops_.begin()) - 1;
}

// The highest scroll value when scrolling by rows: the first row from which the rest fits into the
// view. With tops 0, 20, 40, 70 and a view of 45, the limit is 25 and row 2 is the answer.
int RowList::last_top_row() const {
    const int n = static_cast<int>(tops_.size()) - 1;
    if (n <= 0 || tops_.back() <= viewport()->height()) return 0;
    const int first = static_cast<int>(std::lower_bound(tops_.begin(), tops_.end(), tops_.back() - viewport()->height()) - tops_.begin());
    // When the last row alone is taller than the view, the search ends at the closing entry n,
    // which is no row.
    return std::min(first, n - 1);
}

int RowList::horizontalOffset() const {
    const QScrollBar* bar = horizontalScrollBar();
    // In a right-to-left layout the value 0 stands for the right end of the rows, so the offset
    // from the left is counted back from the maximum.
    return isRightToLeft() ? bar->maximum() - bar->value() : bar->value();
}

int RowList::verticalOffset() const {
    const int value = verticalScrollBar()->value();
    if (verticalScrollMode() == ScrollPerPixel) return value;
    // Clamped because laid_out_from() asks for the offset after tops_ has been cut or rebuilt but
    // before the bar has its new range.
    return tops_[static_cast<std::size_t>(std::clamp(value, 0, static_cast<int>(tops_.size()) - 1))];  // a value is a row
}

void RowList::updateGeometries() {
    const int n = static_cast<int>(tops_.size()) - 1;
    const int total = tops_.back();
    QScrollBar* vertical = verticalScrollBar();
    if (verticalScrollMode() == ScrollPerPixel) {
        vertical->setRange(0, std::max(0, total - viewport()->height()));
        // tops_[1] is the height of the first row, taken as the step for all; the minimum of 1
        // keeps the arrows working when that row has no height.
        vertical->setSingleStep(n > 0 ? std::max(1, tops_[1]) : 1);
        vertical->setPageStep(viewport()->height());
    } else {
        const int last = last_top_row();
        vertical->setRange(0, last);
        vertical->setSingleStep(1);
        // The number of rows in view at the end of the list: ten rows of 20 in a view of 100 give
        // last = 5 and a page of 5.
        vertical->setPageStep(std::max(1, n - last));
    }
    QScrollBar* horizontal = horizontalScrollBar();
    horizontal->setRange(0, std::max(0, widest_ - viewport()->width()));
    horizontal->setSingleStep(n > 0 ? std::max(1, model_->row(0).size.width()) : 1);
    horizontal->setPageStep(viewport()->width());
    // QListView's version is passed over, because it would set the bars from its own layout
    // instead of tops_.
    QAbstractItemView::updateGeometries();
}

QSize RowList::viewportSizeHint() const { return QSize(widest_, tops_.back()); }

// The arguments are ignored: they are differences of the bars' values, which are rows and not
// pixels when scrolling by rows. The distance comes from the offsets last shown; scrolling down by
// 30 pixels gives dy = -30, so the contents move up.
void RowList::scrollContentsBy(int, int) {
    const int x = horizontalOffset();
    const int y = verticalOffset();
    const int dx = shown_dx_ - x;
    const int dy = shown_dy_ - y;
    shown_dx_ = x;
    shown_dy_ = y;
    if (dx != 0 || dy != 0) QAbstractItemView::scrollContentsBy(dx, dy);
}

QRect RowList::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != model_) return {};
    const std::size_t row = static_cast<std::size_t>(index.row());
    if (row + 1 >= tops_.size()) return {};  // not laid out yet
    // In viewport coordinates, so the top is negative for a row scrolled out above.
    return QRect(-horizontalOffset(), tops_[row] - verticalOffset(), row_width(), tops_[row + 1] - tops_[row]);
}

QModelIndex RowList::indexAt(const QPoint& point) const {
    const int row = row_at(point.y() + verticalOffset());
    if (row < 0) return {};
    const QModelIndex index = model_->index(row);
    return visualRect(index).contains(point) ? index : QModelIndex();
}

// Turns "show this row there" into a value for the vertical bar, in pixels or rows by the scroll
// mode. With rows of 20 and a view of 50, row 4 at the bottom needs y = 100 - 50 = 50. By pixels
// that is the value; by rows it is 3, the first row with a top at or below 50. The row must be
// laid out already.
int RowList::value_showing(int row, ScrollHint hint) const {
    const int height = viewport()->height();
    const std::size_t at = static_cast<std::size_t>(row);
    int y = tops_[at];
    if (hint == PositionAtBottom) y = tops_[at + 1] - height;
    else if (hint == PositionAtCenter) y = tops_[at] - (height - (tops_[at + 1] - tops_[at])) / 2;
    y = std::max(y, 0);
    if (verticalScrollMode() == ScrollPerPixel) return y;
    if (hint == PositionAtTop) return row;
    // The first row whose top is at or below y, so `row` ends within the view.
    return std::min(row, static_cast<int>(std::lower_bound(tops_.begin(), tops_.end(), y) - tops_.begin()));
}

void RowList::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid() || index.model() != model_) return;
    const QRect rect = visualRect(index);
    // A row not laid out yet or of no height has no valid rectangle, and the scroll position
    // stays.
    if (!rect.isValid()) return;
    const QRect area = viewport()->rect();
    if (hint == EnsureVisible && area.contains(rect)) {
        viewport()->update(rect);
        return;
    }
    if (hint == EnsureVisible) {
        // Scrolls the least that shows the row: one above the view goes to its top, one below to
        // its bottom.
        if (rect.top() < area.top()) hint = PositionAtTop;
        else if (rect.bottom() > area.bottom()) hint = PositionAtBottom;
        else return;  // only wider than the view: it stays
    }
    verticalScrollBar()->setValue(value_showing(index.row(), hint));
}

bool RowList::usable(int row) const { return (model_->flags(model_->index(row)) & Qt::ItemIsEnabled) != 0; }

// Rows that are not enabled (headers and rows without a key) are stepped over by the arrow and
// page keys. When no usable row lies in the direction asked for, the current index is returned and
// the cursor stays.
QModelIndex RowList::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    const int n = static_cast<int>(tops_.size()) - 1;
    auto forward = [this, n](int row) {
        while (row < n && !usable(row)) ++row;
        return row < n ? row : -1;
    };
    auto backward = [this](int row) {
        while (row >= 0 && !usable(row)) --row;
        return row;
    };
    const QModelIndex current = currentIndex();
    if (!current.isValid() || current.row() >= n) {
        const int row = forward(0);
        return row < 0 ? QModelIndex() : model_->index(row);
    }
    const int at = current.row();
    const int height = viewport()->height();
    switch (action) {
    case MoveUp:
    case MovePrevious: {
        const int row = backward(at - 1);
        return row < 0 ? current : model_->index(row);
    }
    case MoveDown:
    case MoveNext: {
        const int row = forward(at + 1);
        return row < 0 ? current : model_->index(row);
    }
    case MoveHome: return model_->index(0);
    case MoveEnd: return model_->index(n - 1);
    case MovePageUp: {
        // A page step cannot get past a row as tall as the view, so it becomes a step of one row.
        if (row_height(static_cast<std::size_t>(at)) >= height) return moveCursor(MoveUp, modifiers);
        // The first row that is in view with the current row at the bottom.
        const int y = tops_[static_cast<std::size_t>(at) + 1] - height;
        // With rows of 20, a view of 60 and the cursor on row 5, y is 120 - 60 = 60 and the answer
        // row 3: rows 3 to 5 fill the view. The search stops at the current row's top, so it never
        // yields a later row.
        int row = static_cast<int>(std::lower_bound(tops_.begin(), tops_.begin() + at, y) - tops_.begin());
        row = forward(row);
        return row < 0 || row > at ? current : model_->index(row);
    }
    case MovePageDown: {
        if (row_height(static_cast<std::size_t>(at)) >= height) return moveCursor(MoveDown, modifiers);
        // The last row that is in view with the current row at the top.
        const int y = tops_[static_cast<std::size_t>(at)] + height;
        // The same case downwards: y is 100 + 60 = 160, the first top beyond it belongs to row 9,
        // and two back is row 7, the last that ends within the view. The first step back gives the
        // row that ends beyond y, the second the one before it.
        int row = static_cast<int>(std::upper_bound(tops_.begin() + at + 1, tops_.end(), y) - tops_.begin()) - 2;
        row = backward(std::min(std::max(row, at), n - 1));
        return row < at ? current : model_->index(row);
    }
    default: return current;  // one column: nothing to the left or right
    }
}

void RowList::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
    if (!selectionModel()) return;
    QItemSelection selection;
    const int offset = verticalOffset();
    if (rect.width() == 1 && rect.height() == 1) {  // a press: the row under it
        const int row = row_at(rect.top() + offset);
        if (row >= 0 && usable(row)) selection.select(model_->index(row), model_->index(row));
    } else {
        const int n = static_cast<int>(tops_.size()) - 1;
        // `rect` is in viewport coordinates, while row_at() wants the list's, hence the offset.
        int top = row_at(rect.top() + offset);
        int bottom = row_at(rect.bottom() + offset);
        if (state() == DragSelectingState && n > 0) {  // a band: the rows it crosses
            // A band that starts above the first row counts from row 0, and one that ends below
            // the last row reaches to n - 1. A band wholly above or below the rows keeps one end
            // at -1 and selects nothing.
            if (top < 0) top = rect.top() + offset < 0 ? 0 : -1;
            if (bottom < 0) bottom = rect.bottom() + offset >= tops_.back() ? n - 1 : -1;
        }
        if (top > bottom) std::swap(top, bottom);
        if (top >= 0 && bottom >= 0 && usable(top) && usable(bottom)) selection.select(model_->index(top), model_->index(bottom));
    }
    // Applied even when empty: with a command that clears, a press on a header or below the rows
    // then removes the old selection.
    selectionModel()->select(selection, command);
}

QRegion RowList::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    const QRect area = viewport()->rect();
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.parent() != rootIndex()) continue;
        // The rows of a range lie one below the other, so its first and last row span the whole of
        // it.
        const QRect rect = visualRect(model_->index(range.top())).united(visualRect(model_->index(range.bottom())));
        if (area.intersects(rect)) region += rect;
    }
    return region;
}

void RowList::paintEvent(QPaintEvent* event) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    QStylePainter painter(viewport());
    const int n = static_cast<int>(tops_.size()) - 1;
    const int offset = verticalOffset();
    const QRect area = event->rect();
    const QModelIndex current = currentIndex();
    const QItemSelectionModel* selections = selectionModel();
    const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
    const QStyle::State state = option.state;
    const bool enabled = (state & QStyle::State_Enabled) != 0;
    const int left = -horizontalOffset();
    const int width = row_width();
    // Only the rows the area to draw crosses.
    const int from = std::max(0, area.top() + offset);
    // The first row comes from a binary search and the loop ends at the area's bottom, so the cost
    // depends on the rows drawn and not on the list's length. An area below the last row starts at
    // n and draws none.
    for (int row = from < tops_.back() ? row_at(from) : n; row < n && tops_[static_cast<std::size_t>(row)] - offset <= area.bottom(); ++row) {
        const std::size_t at = static_cast<std::size_t>(row);
        if (tops_[at + 1] - offset <= area.top()) continue;  // above the area (a row of no height)
        const QModelIndex index = model_->index(row);
        option.rect = QRect(left, tops_[at] - offset, width, tops_[at + 1] - tops_[at]);
        // Starts again from the state taken before the loop, so one row's selection, focus or
        // disabling does not carry over to the next.
        option.state = state;
        if (selections && selections->isSelected(index)) option.state |= QStyle::State_Selected;
        if (enabled) {
            QPalette::ColorGroup group = QPalette::Normal;
            if (!usable(row)) {
                option.state &= ~QStyle::State_Enabled;
                group = QPalette::Disabled;
            }
            option.palette.setCurrentColorGroup(group);
        }
        if (focus && current == index) {
            option.state |= QStyle::State_HasFocus;
            if (this->state() == EditingState) option.state |= QStyle::State_Editing;
        }
        option.state.setFlag(QStyle::State_MouseOver, index == hover_);
        if (alternatingRowColors()) {
            option.features.setFlag(QStyleOptionViewItem::Alternate, (row & 1) != 0);
            const QStyle::State kept = option.state;
            option.state &= ~QStyle::State_Selected;  // the row's background only; the delegate draws the rest
            painter.drawPrimitive(QStyle::PE_PanelItemViewRow, option);
            option.state = kept;
        }
        itemDelegateForIndex(index)->paint(&painter, option, index);
    }
    // Tested with isNull() and not isEmpty(), because the line between two rows is a rectangle of
    // height 0, which counts as empty.
    if (this->state() == DraggingState && showDropIndicator() && !drop_rect_.isNull()) {
        QStyleOption indicator;
        indicator.initFrom(this);
        indicator.rect = drop_rect_;
        style()->drawPrimitive(QStyle::PE_IndicatorItemViewItemDrop, &indicator, &painter, this);
    }
}

bool RowList::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverEnter:
    // Kept here for paintEvent(), which draws the rows itself and needs to know the one under the
    // pointer.
    case QEvent::HoverMove: hover_ = indexAt(static_cast<QHoverEvent*>(event)->position().toPoint()); break;
    case QEvent::HoverLeave:
    case QEvent::Leave: hover_ = QPersistentModelIndex(); break;
    default: break;
    }
    return QListView::viewportEvent(event);
}

void RowList::mousePressEvent(QMouseEvent* event) {
    // Kept for startDrag(), which begins only after the pointer has moved away from this point.
    pressed_ = event->position().toPoint();
    QListView::mousePressEvent(event);
}

// The rows dragged, with a picture of those in view under the pointer; a
// move inside the list is made by the drop (QListView::dropEvent moves the
// model's rows), so nothing is removed here afterwards.
void RowList::startDrag(Qt::DropActions actions) {
    QModelIndexList indexes;
    for (const QModelIndex& index : selectedIndexes()) {
        // Only rows with a key can be dragged (see RowModel::flags).
        if (model_->flags(index) & Qt::ItemIsDragEnabled) indexes << index;
    }
    if (indexes.isEmpty()) return;
    QMimeData* data = model_->mimeData(indexes);
    if (!data) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    QRect shown;
    // Only the parts in view are joined, so the picture is never larger than the viewport, however
    // many rows are selected.
    for (const QModelIndex& index : indexes) shown |= visualRect(index) & viewport()->rect();
    if (!shown.isEmpty()) {
        const qreal scale = devicePixelRatioF();
        // Sized in device pixels: 300 by 40 at a scale of 2 makes 600 by 80. With the ratio set on
        // the next line, the painter still works in the view's coordinates.
        QPixmap picture(shown.size() * scale);
        picture.setDevicePixelRatio(scale);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.state |= QStyle::State_Selected;
        for (const QModelIndex& index : indexes) {
            const QRect rect = visualRect(index);
            if (!rect.intersects(shown)) continue;
            option.rect = rect.translated(-shown.topLeft());
            itemDelegateForIndex(index)->paint(&painter, option, index);
        }
        // The painter must let go of the pixmap before the drag takes it over.
        painter.end();
        drag->setPixmap(picture);
        // The press point within the picture, so the rows stay under the pointer where they were
        // taken: a press at (50, 70) with the picture starting at (0, 60) gives (50, 10).
        drag->setHotSpot(pressed_ - shown.topLeft());
    }
    drag->exec(actions, dragDropMode() == InternalMove ? Qt::MoveAction : defaultDropAction());
}

void RowList::dragMoveEvent(QDragMoveEvent* event) {
    // Goes first, since it decides whether the event is accepted and sets dropIndicatorPosition(),
    // both read below.
    QListView::dragMoveEvent(event);
    drop_rect_ = QRect();
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->isAccepted() && index.isValid()) {
        const QRect rect = visualRect(index);
        switch (dropIndicatorPosition()) {
        case AboveItem: drop_rect_ = QRect(rect.left(), rect.top(), rect.width(), 0); break;
        case BelowItem: drop_rect_ = QRect(rect.left(), rect.bottom(), rect.width(), 0); break;
        case OnItem: drop_rect_ = rect; break;
        case OnViewport: break;
        }
    }
    // Draws the whole view, so that the indicator's former place is cleared too.
    viewport()->update();
}

void RowList::dragLeaveEvent(QDragLeaveEvent* event) {
    drop_rect_ = QRect();
    QListView::dragLeaveEvent(event);
}

void RowList::dropEvent(QDropEvent* event) {
    drop_rect_ = QRect();
    QListView::dropEvent(event);
    viewport()->update();
}

void RowList::changeEvent(QEvent* event) {
    QListView::changeEvent(event);
    if (event->type() != QEvent::FontChange && event->type() != QEvent::StyleChange) return;
    // The kept advances, margins and line height belong to the old font or style; the next
    // measure() takes them anew.
    calibrated_ = false;
    for (std::size_t i = 0; i < model_->size(); ++i) {
        // Rows whose size did not come from measuring keep it; for the others the text alone is
        // enough to find the new one.
        if (model_->row(i).measured) model_->set_size(i, measure(model_->row(i).text));  // with the new font
    }
    laid_out_from(0);
}

// ---- measuring ----

QSize RowList::measure(const QString& text) {
    // Adds up kept character widths for plain one-line texts, which spares asking the style for
    // each row; other texts go through shaped(). If "Rows" has advances of 34 in sum and the style
    // answers 42 by 20, extra_ is 8, and a text with advances of 50 measures 58 by 20. An empty
    // text gets the margins and the usual height.
    if (!calibrated_) calibrate();
    if (!one_ascii_line(text)) return shaped(text);
    int width = extra_;
    // advance_ is filled for the characters 32 to 126 only; one_ascii_line() has made sure there
    // are no others.
    for (QChar c : text) width += advance_[c.unicode()];
    return QSize(width, height_);
}

bool RowList::one_ascii_line(const QString& text) const {
    for (QChar c : text) {
        // Also turns away newlines and tabs, whose effect on the size is no plain sum of widths.
        if (c.unicode() < 32 || c.unicode() >= 127) return false;
    }
    return true;
}

// What the list's delegate answers for a row showing only `text` (which,
// like the delegate, breaks the line at each newline).
QSize RowList::shaped(const QString& text) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.text = text;
    option.text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    // Without this flag the style takes the row to have no text and leaves it out of the size.
    option.features |= QStyleOptionViewItem::HasDisplay;
    return style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this);
}

void RowList::calibrate() {
    QFontMetrics metrics(font());
    for (int c = 32; c < 127; ++c) advance_[static_cast<std::size_t>(c)] = metrics.horizontalAdvance(QChar(c));
    const QString sample("Rows");
    // Has to be shaped() and not measure(), which would call calibrate() again while calibrated_
    // is still false.
    const QSize size = shaped(sample);
    int sum = 0;
    for (QChar c : sample) sum += advance_[c.unicode()];
    extra_ = size.width() - sum;  // the style's margins around the text
    height_ = size.height();
    calibrated_ = true;
}

} // namespace orbisk::ui::qt_detail
