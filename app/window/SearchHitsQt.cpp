// The search results list on the Qt host: a table view over a model that
// reads each row from the SearchHitsTable as it is drawn (nothing is kept
// per hit), in three columns that fit a narrow pane: the type's icon and the
// name (the full path as its tool tip), the size and the date. Rows are of
// one height, so the view lays out and draws only the rows in view. A
// page appended inserts its rows; any other change resets the model.
#include "app/window/SearchHitsQt.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <QAbstractTableModel>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMimeDatabase>
#include <QResizeEvent>
#include <QStyle>
#include <QTableView>

#include "app/window/ContentView.h"
#include "app/window/SearchHits.h"
#include "platform/ui/qt/qt_host.h"

namespace orbisk::app {

namespace {

QString q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string nameOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The icon of a name's type, told by its extension alone (the file is never
// opened), kept per extension.
QIcon typeIcon(const std::string& name) {
    static std::map<std::string, QIcon> icons;
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    auto found = icons.find(extension);
    if (found != icons.end()) return found->second;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(q("x" + extension), QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), QIcon::fromTheme("text-x-generic")));
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);  // no icon theme
    return icons.emplace(extension, icon).first->second;
}

class HitsModel final : public QAbstractTableModel {
public:
    explicit HitsModel(QObject* parent) : QAbstractTableModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_);
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : 3; }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || !table_) return {};
        const SearchResult* hit = table_->hit(static_cast<std::size_t>(index.row()));
        if (!hit) return {};
        switch (role) {
        case Qt::DisplayRole:
            if (index.column() == 0) return q(nameOf(hit->path));
            if (index.column() == 1) return q(byteSize(hit->size));
            return q(dateAndTimetoString(hit->mtime));
        case Qt::DecorationRole:
            return index.column() == 0 ? QVariant(typeIcon(nameOf(hit->path))) : QVariant();
        case Qt::ToolTipRole:
        case Qt::AccessibleDescriptionRole:
            return q(hit->path + "\n" + byteSize(hit->size) + ", " + dateAndTimetoString(hit->mtime));
        case Qt::TextAlignmentRole:
            return index.column() == 1 ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        static const char* const titles[] = {"Name", "Size", "Modified"};
        return section >= 0 && section < 3 ? QVariant(QString(titles[section])) : QVariant();
    }

    // Takes the table's rows: an append inserts, anything else resets.
    void follow(const std::shared_ptr<SearchHitsTable>& table) {
        const std::size_t rows = table ? table->rowCount() : 0;
        const std::uint64_t serial = table ? table->serial() : 0;
        if (table == table_ && serial == serial_) return;
        if (table == table_ && table->appendedOnly() && serial == serial_ + 1 && rows > rows_) {
            beginInsertRows(QModelIndex(), static_cast<int>(rows_), static_cast<int>(rows - 1));
            rows_ = rows;
            serial_ = serial;
            endInsertRows();
            return;
        }
        beginResetModel();
        table_ = table;
        rows_ = rows;
        serial_ = serial;
        endResetModel();
    }
    const std::shared_ptr<SearchHitsTable>& table() const { return table_; }

private:
    std::shared_ptr<SearchHitsTable> table_;
    std::size_t rows_ = 0;
    std::uint64_t serial_ = 0;
};

// The list: the name takes what the size and the date leave, down to a
// least width; a pane too narrow for all three drops the date (it stays in
// each row's tool tip). The size and date columns are as wide as their
// longest texts, measured once from samples, not from the rows.
class HitsView final : public QTableView {
public:
    explicit HitsView(QWidget* parent) : QTableView(parent) {
        const QFontMetrics metrics(font());
        sizeWidth_ = metrics.horizontalAdvance("999.99 MB") + 2 * kMargin;
        // A long month, a two-digit day and hour: the widest dates.
        const Date sample = Date(std::chrono::seconds(970'351'200));  // 2000-09-30 22:00 UTC
        dateWidth_ = metrics.horizontalAdvance(q(dateAndTimetoString(sample)) + "00") + 2 * kMargin;
        nameWidth_ = metrics.horizontalAdvance("IMG_0000.jpg") + iconSize().width() + 2 * kMargin;
    }
    void fitColumns() {
        auto* header = horizontalHeader();
        if (header->count() < 3) return;
        const int room = viewport()->width();
        const bool date = room >= nameWidth_ + sizeWidth_ + dateWidth_;
        setColumnHidden(2, !date);
        header->resizeSection(1, sizeWidth_);
        if (date) header->resizeSection(2, dateWidth_);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QTableView::resizeEvent(event);
        fitColumns();
    }

private:
    static constexpr int kMargin = 8;
    int sizeWidth_ = 0, dateWidth_ = 0, nameWidth_ = 0;
};

QTableView* makeList(QWidget* parent) {
    auto* view = new HitsView(parent);
    auto* model = new HitsModel(view);
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setShowGrid(false);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideMiddle);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->verticalHeader()->hide();
    // One height for every row: nothing is measured per row.
    const QFontMetrics metrics(view->font());
    const int height = std::max(metrics.height(), view->iconSize().height()) + 6;
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(height);
    view->setIconSize(QSize(height - 6, height - 6));
    auto* header = view->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    header->setHighlightSections(false);
    view->fitColumns();
    QObject::connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, view,
                     [model](const QModelIndex& now, const QModelIndex&) {
                         if (now.isValid() && model->table()) model->table()->choose(static_cast<std::size_t>(now.row()));
                     });
    return view;
}

} // namespace

void registerSearchHitsList() {
    ui::QtHostedFactory factory;
    factory.make = [](QWidget* parent, const std::shared_ptr<void>&) -> QWidget* { return makeList(parent); };
    factory.update = [](QWidget* widget, const ui::HostedControl& control, const std::shared_ptr<void>&) {
        auto* view = static_cast<QTableView*>(widget);
        auto* model = static_cast<HitsModel*>(view->model());
        const auto* parameters = std::any_cast<SearchHitsParameters>(&control.parameters);
        if (!parameters) return;
        const bool reset = parameters->table != model->table() || !parameters->table->appendedOnly();
        model->follow(parameters->table);
        if (!reset && parameters->selectedRow == (view->currentIndex().isValid()
                                                      ? std::optional<std::size_t>(static_cast<std::size_t>(view->currentIndex().row()))
                                                      : std::nullopt))
            return;
        // The chosen hit keeps its selection through a new order.
        const QSignalBlocker quiet(view->selectionModel());
        if (parameters->selectedRow) {
            const QModelIndex index = model->index(static_cast<int>(*parameters->selectedRow), 0);
            view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        } else {
            view->selectionModel()->clearSelection();
        }
        view->viewport()->update();
    };
    ui::register_hosted(kSearchHitsControl, std::move(factory));
}

} // namespace orbisk::app
