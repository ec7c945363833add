// What the Qt host's source files share: small conversions, the tests of
// kinds, the hosted-control factories and the log. Not for use outside
// platform/ui/qt.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <QAccessible>
#include <QColor>
#include <QDialog>
#include <QEvent>
#include <QLineEdit>
#include <QObject>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include "platform/oslog/oslog.h"
#include "platform/ui/qt/qt_host.h"
#include "platform/ui/view.h"

namespace orbisk::ui::qt_detail {

inline constexpr const char* kLabelProperty = "orbiskLabel";
inline constexpr const char* kImageProperty = "orbiskImage";
inline constexpr const char* kPaddingProperty = "orbiskPadding";
inline constexpr const char* kSpacerProperty = "orbiskSpacer";
// A pop-up picker read by its accessible name, not its value (qt_accessible.cpp).
inline constexpr const char* kNamedChoiceProperty = "orbiskNamedChoice";
inline constexpr int kKeyRole = Qt::UserRole + 1;

inline QString q(const std::string& s) { return QString::fromStdString(s); }

// Makes assistive tools read the pickers marked with kNamedChoiceProperty
// by their names; once per process, after the QApplication is made.
void install_accessible_choices();

// Gives a dialog just made its own entry in Qt's accessibility cache where
// the cache still holds one of a dialog destroyed at the same address
// (read with `role` then; Qt's own interface otherwise).
void own_accessible_dialog(QDialog* dialog, QAccessible::Role role = QAccessible::Dialog);

// Names a field's clear button ("Clear") for assistive tools; after
// setClearButtonEnabled(true).
void name_clear_button(QLineEdit* field);

inline bool transparent(Kind k) { return k == Kind::group || k == Kind::component || k == Kind::empty; }

inline bool is_container(Kind k) {
    return k == Kind::vstack || k == Kind::hstack || k == Kind::zstack || k == Kind::group_box || k == Kind::scroll ||
           k == Kind::panes || k == Kind::split;
}

// The widget whose layout holds a container's children.
inline QWidget* content_of(QWidget* w, Kind k) {
    if (k == Kind::scroll) return static_cast<QScrollArea*>(w)->widget();
    if (k == Kind::panes) return w->findChild<QWidget*>("paneContent", Qt::FindDirectChildrenOnly);
    return w;
}

// A row of a list as its host shows it: a section's header (its text, no
// key), a row made on each render, or a kept ForEach's whole block of rows
// (`block`, each row with its serial), so a render compares the block's
// serials at once instead of listing its rows one by one.
struct ListRow {
    const Node* node = nullptr;
    bool header = false;
    const RowBlock* block = nullptr;
};

inline void collect_rows(const Node& node, std::vector<ListRow>& rows) {
    for (const auto& child : node.children) {
        if (child.kind == Kind::group) collect_rows(child, rows);
        else rows.push_back({&child});
    }
    if (node.block) rows.push_back({nullptr, false, node.block.get()});
}

// The texts of a row's text nodes, in order, blank-separated.
inline void row_text(const Node& node, std::string& out) {
    if (node.kind == Kind::text) {
        if (!out.empty()) out += ' ';
        out += node.text;
    }
    for (const auto& child : node.children) row_text(child, out);
}

inline std::string fraction_text(double f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", f);
    return buf;
}

// A control's accessible name: its description, else its label (buttons,
// toggles, pickers, group boxes), placeholder (fields) or, for a list, the
// header of its first section; "" leaves the widget's own (a text label
// reads out its text).
inline std::string accessible_name(const Node& node) {
    if (!node.accessibility.empty()) return node.accessibility;
    switch (node.kind) {
    case Kind::list:
        for (const auto& child : node.children) {
            if (child.kind == Kind::section && !child.text.empty()) return child.text;
        }
        return {};
    case Kind::button:
    case Kind::menu_button:
    case Kind::toggle:
    case Kind::picker:
    case Kind::group_box:
    case Kind::text_field:
    case Kind::secure_field:
    case Kind::combo_box: return node.text;
    default: return {};
    }
}

inline QColor to_qcolor(const Color& c) { return QColor(c.r, c.g, c.b, c.a); }

// Drawn where the icon theme has no image for a key: a framed square with
// the key's first letter, so the place and size of the image still show.
inline QPixmap stand_in_image(const std::string& key, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(90, 90, 90), 1));
    painter.setBrush(QColor(200, 200, 200));
    painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size / 5.0, size / 5.0);
    QFont font = painter.font();
    font.setPixelSize(std::max(6, size * 3 / 5));
    painter.setFont(font);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, key.empty() ? QString("?") : QString(QChar(key[0])).toUpper());
    return pixmap;
}

// Tells a view when the pointer enters and leaves its widget.
class HoverFilter final : public QObject {
public:
    HoverFilter(QObject* parent, std::function<void(bool)> hover) : QObject(parent), hover_(std::move(hover)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Enter) hover_(true);
        if (event->type() == QEvent::Leave) hover_(false);
        return false;
    }

private:
    std::function<void(bool)> hover_;
};

// The factories register_hosted() keeps, by control type.
std::map<std::string, QtHostedFactory>& hosted_factories();
const oslog::Logger& logger();

} // namespace orbisk::ui::qt_detail
