// The Qt popover (see qt_host.h): a frameless window or a popup around a
// host, and the pointer strip on top of its content.
#include "platform/ui/qt/qt_host.h"

#include <QAbstractItemView>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QStackedLayout>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>


#include "platform/defaults/defaults.h"
#include "platform/ui/app.h"
#include "platform/ui/qt/qt_internal.h"

namespace orbisk::ui {

using namespace qt_detail;

// ---- the popover ----

namespace {
// Reports the pointer over a popover's strip; presses, drags and releases
// carry the pointer's screen position.
class StripFilter final : public QObject {
public:
    // The filter shares the popover's PointerEvents instead of copying them, so functions assigned
    // to *events_ later are the ones it calls.
    StripFilter(QObject* parent, std::shared_ptr<PointerEvents> events) : QObject(parent), events_(std::move(events)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Enter:
            if (events_->entered) events_->entered();
            break;
        case QEvent::Leave:
            if (events_->exited) events_->exited();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            QPointF p = mouse->globalPosition();
            auto& report = event->type() == QEvent::MouseButtonPress  ? events_->pressed
                           : event->type() == QEvent::MouseMove       ? events_->dragged
                                                                      : events_->released;
            // A move is reported only while the left button is held; buttons() is asked because
            // button() is empty for a move. Other moves leave the switch and go on to the strip's
            // widget.
            if (event->type() == QEvent::MouseMove && !(mouse->buttons() & Qt::LeftButton)) break;  // drags only
            if (report) report(p.x(), p.y());
            // A press, drag or release ends here even when no function is set for it, so the
            // strip's widget does not handle it.
            return true;
        }
        default:
            break;
        }
        return false;
    }

private:
    std::shared_ptr<PointerEvents> events_;
};
} // namespace

QtPopover::~QtPopover() = default;

void QtPopover::set_content(std::function<Node()> root, std::optional<Size> size) {
    // The new host brings its own window, so the flags, the size and the strip all have to be put
    // on again below.
    host_ = std::make_unique<QtHost>(queue_, std::move(root));
    apply_flags();
    if (size) set_content_size(*size);
    else host_->window()->adjustSize();
    // set_strip takes the events by value, so passing *events_ hands it a copy that it can move
    // back into the same place.
    if (strip_) set_strip(strip_, *events_);
}

void QtPopover::apply_flags() {
    if (!host_) return;
    QWidget* w = host_->window();
    // setWindowFlags hides a visible window, so its state is read first and the window is shown
    // again afterwards.
    bool visible = w->isVisible();
    w->setWindowFlags(transient_ ? Qt::Popup : (Qt::Tool | Qt::FramelessWindowHint));
    if (visible) w->show();
}

Size QtPopover::content_size() const {
    if (!host_) return {};
    return {static_cast<double>(host_->window()->width()), static_cast<double>(host_->window()->height())};
}

void QtPopover::set_content_size(Size size) {
    if (host_) host_->window()->resize(static_cast<int>(size.width), static_cast<int>(size.height));
}

void QtPopover::set_transient(bool transient) {
    transient_ = transient;
    apply_flags();
}

void QtPopover::show() {
    if (host_) host_->window()->show();
}

void QtPopover::close() {
    if (host_) host_->window()->hide();
}

// Asked of the window and not kept in a flag: a Qt::Popup window closes by itself on a press
// outside it.
bool QtPopover::shown() const { return host_ && host_->window()->isVisible(); }

void QtPopover::set_strip(std::optional<Rect> strip, PointerEvents events) {
    // Strip and events are kept even without a host; set_content puts the strip on once there is
    // one. An empty strip only removes the widget.
    strip_ = strip;
    *events_ = std::move(events);
    // The filter is a child of this widget and goes with it, so the replaced strip stops
    // reporting.
    delete strip_widget_.data();
    if (!strip || !host_) return;
    auto* widget = new QWidget(host_->window());
    widget->setObjectName("popoverStrip");
    widget->setGeometry(strip->x, strip->y, strip->width, strip->height);
    widget->setAttribute(Qt::WA_Hover);
    widget->installEventFilter(new StripFilter(widget, events_));
    // A child added to a window already shown stays hidden until show(), and raise() puts it above
    // the content so that it gets the pointer first.
    widget->show();
    widget->raise();
    strip_widget_ = widget;
}

void QtPopover::set_cursor(Cursor cursor) {
    cursor_ = cursor;
    if (host_) host_->window()->setCursor(cursor == Cursor::resize_up_down ? Qt::SizeVerCursor : Qt::ArrowCursor);
}

double QtPopover::first_screen_height() const {
    // The height of the whole first screen, panels included, in device-independent pixels; 0 when
    // there is no screen.
    auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? 0 : screens.front()->geometry().height();
}

} // namespace orbisk::ui
