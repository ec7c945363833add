// The Qt host's list: a model holding each row's fields plainly (RowModel)
// and the view that shows it (RowList), a QListView that lays its rows out
// itself, from the heights kept on the rows, so a page of rows appended is
// laid out and drawn at the cost of that page (QListView's own layout starts
// again from the first row on every insert), and only rows that came into
// view or changed are drawn again. Not for use outside platform/ui/qt.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QPersistentModelIndex>
#include <QSize>
#include <QString>

#include "platform/ui/qt/qt_internal.h"

namespace orbisk::ui::qt_detail {

// A list's rows as plain fields, not as the role values of standard items,
// so a page of rows is added at the cost of the rows.
class RowModel final : public QAbstractListModel {
public:
    struct Row {
        QString text;
        QString key;                // "" for a header or a row without id: not selectable
        QSize size;                 // measured from the text, or the list's fixed row height
        std::uint64_t serial = 0;   // of the kept row it shows (0: none)
        bool measured = false;      // measured from its text (a font change measures it again)
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex index(int row, int column = 0, const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    // What a drag inside the list does: the row goes before `destination`.
    bool moveRows(const QModelIndex& source, int row, int count, const QModelIndex& target, int destination) override;

    std::size_t size() const { return rows_.size(); }
    const Row& row(std::size_t at) const { return rows_[at]; }
    // The rows from `at` on become `fresh` (emptied): rows at the same
    // places are replaced in place, the rest inserted or removed, so a page
    // appended is one insert of its rows and nothing else.
    void replace_from(std::size_t at, std::vector<Row>& fresh);
    // What rearrange_from takes for a row that is not shown yet.
    static constexpr std::size_t kFresh = static_cast<std::size_t>(-1);
    // The rows from `at` on become, in order, for each entry of `from` the
    // row shown now at that place (moved as it is: neither read nor measured
    // again) or, for kFresh, the next row of `fresh` (emptied). Rows shown
    // now that `from` leaves out are dropped. Persistent indexes (the
    // selection, the current row) follow their rows. One layout change, so a
    // page of rows merged among those shown costs the page and a pass over
    // the rows' places, not every row again.
    void rearrange_from(std::size_t at, const std::vector<std::size_t>& from, std::vector<Row>& fresh);
    // The first row the last rearrange_from moved or added.
    std::size_t rearranged_from() const { return rearranged_from_; }
    // Sets a row's size without telling the views (they are laid out again
    // by the caller).
    void set_size(std::size_t at, QSize size) { rows_[at].size = size; }

private:
    std::vector<Row> rows_;
    std::size_t rearranged_from_ = 0;
};

class RowList final : public QListView {
public:
    explicit RowList(QWidget* parent);

    RowModel& rows() { return *model_; }
    std::vector<ListRow> scratch;      // the rows of a render, its room kept
    std::vector<RowModel::Row> fresh;  // the rows a render adds, its room kept

    // The size of a row showing only `text`, as the view's delegate draws it.
    // A row of one line of printable ASCII is measured from the font's
    // advances of its characters (kept per font), not shaped: a long list of
    // names is measured at the cost of the names; its width, which only sets
    // how far the list scrolls sideways, may differ from the shaped one by
    // the kerning.
    QSize measure(const QString& text);

    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void doItemsLayout() override;
    void reset() override;

protected:
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void updateGeometries() override;
    QSize viewportSizeHint() const override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void startDrag(Qt::DropActions actions) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void changeEvent(QEvent* event) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& first, const QModelIndex& last, const QList<int>& roles = QList<int>()) override;

private:
    // Lays out the rows from `first` on again (those before keep their
    // places), sets the scroll bars and redraws what moved in view.
    void laid_out_from(std::size_t first);
    int row_height(std::size_t at) const;
    int row_width() const;                 // of every row: the widest row, at least the viewport
    int row_at(int y) const;               // in contents: the row there, -1 past the rows
    int last_top_row() const;              // the top row once scrolled to the end
    int value_showing(int row, ScrollHint hint) const;  // the vertical scroll value that shows `row` so
    bool usable(int row) const;            // enabled: the cursor may rest on it
    bool one_ascii_line(const QString& text) const;
    QSize shaped(const QString& text);
    void calibrate();

    RowModel* model_;
    std::vector<int> tops_{0};  // per row its top in contents, then the bottom of the last
    int widest_ = 0;
    int shown_dx_ = 0, shown_dy_ = 0;  // the offsets the viewport shows
    QPersistentModelIndex hover_;
    QRect drop_rect_;  // where a drop would go, while a drag is over the list
    QPoint pressed_;   // where the last press was, in the viewport

    std::array<int, 128> advance_{};
    int extra_ = 0;
    int height_ = 0;  // of one line
    bool calibrated_ = false;
};

} // namespace orbisk::ui::qt_detail
