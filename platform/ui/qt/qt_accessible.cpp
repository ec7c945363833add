// What assistive tools read of a pop-up picker (a QComboBox that is not
// editable). On Linux Qt names a combo box by its current value ("Full
// Control"), so a row of pickers reads as a row of values with nothing to
// tell them apart. A picker marked with kNamedChoiceProperty is read by its
// own accessible name ("Permission for alice"), and its value is the item
// shown; the rest (the list of items as its child, the actions that open
// it) is what Qt gives every combo box. A field's clear button is read as
// "Clear" (Qt's own has neither text nor name).
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>

#include "platform/ui/qt/qt_internal.h"

namespace orbisk::ui::qt_detail {

namespace {

class NamedChoice : public QAccessibleWidget {
public:
    explicit NamedChoice(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QComboBox* combo() const { return static_cast<QComboBox*>(object()); }

    int childCount() const override { return combo()->view() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 && combo()->view() ? QAccessible::queryAccessibleInterface(combo()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && combo()->view() && child->object() == combo()->view() ? 0 : -1;
    }

    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name: {
            const QString name = combo()->accessibleName();
            return name.isEmpty() ? combo()->currentText() : name;
        }
        case QAccessible::Value: return combo()->currentText();
        default: return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = combo()->view() && combo()->view()->isVisible();
        return s;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& action) override {
        if (action != showMenuAction() && action != pressAction()) return;
        if (combo()->view() && combo()->view()->isVisible()) combo()->hidePopup();
        else combo()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* named_choice_factory(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String("QComboBox")) return nullptr;
    auto* combo = qobject_cast<QComboBox*>(object);
    if (!combo || !combo->property(kNamedChoiceProperty).toBool()) return nullptr;
    return new NamedChoice(combo);
}

} // namespace

void install_accessible_choices() {
    // Factories installed last are asked first, so this one comes before
    // Qt's own for the combo boxes it marks.
    static const bool installed = [] {
        QAccessible::installFactory(named_choice_factory);
        return true;
    }();
    (void)installed;
}

// Qt's accessibility cache is keyed by address. An entry made while a
// dialog was being destroyed can stay behind, and a dialog made later at
// that address then answers with the dead one's interface: readers do not
// see it among the application's windows (a sheet shown on screen that a
// screen reader cannot reach). The stale entry gives way to the dialog's
// own.
void own_accessible_dialog(QDialog* dialog, QAccessible::Role role) {
    QAccessibleInterface* known = QAccessible::queryAccessibleInterface(dialog);
    if (known && known->object() == dialog) return;
    if (known) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(known));
    QAccessible::registerAccessibleInterface(new QAccessibleWidget(dialog, role));
}

void name_clear_button(QLineEdit* field) {
    // Qt's clear action (its button takes the action's text as its own) is
    // found by the object name Qt gives it.
    for (QAction* action : field->findChildren<QAction*>(QStringLiteral("_q_qlineeditclearaction"))) {
        action->setText(QStringLiteral("Clear"));
        action->setToolTip(QStringLiteral("Clear"));
    }
}

} // namespace orbisk::ui::qt_detail
