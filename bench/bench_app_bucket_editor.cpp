// Typing into a bucket document: 1,000 keystrokes at the end of a 100 KiB
// lifecycle document in its settings pane on the Qt host (offscreen), each
// one handed to the bucket, run through the edit rule and rendered, against
// a bare QPlainTextEdit given the same keys, in the same run. Best of
// several rounds each, taking turns; prints keystrokes per second of both
// and the ratio pane/bare against its target.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextCursor>

#include "app/bucketpanes/BucketPanes.h"
#include "app/connections/Store.h"
#include "bench_ratio.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/ui/qt/qt_host.h"

namespace {

using namespace orbisk;

constexpr int kKeys = 1'000;
constexpr int kRounds = 5;
constexpr double kTarget = 3.0;

// A lifecycle document of about 100 KiB.
std::string document() {
    std::string text = "<LifecycleConfiguration>\n";
    // The size is tested before each rule is added, so the text ends less than one rule past
    // 102,400 bytes, plus the closing tag. It is plain ASCII, which lets the later checks compare
    // bytes with characters.
    for (int i = 0; text.size() < 100 * 1024; ++i)
        text += "  <Rule><ID>rule-" + std::to_string(i) +
                "</ID><Filter><Prefix>logs/" + std::to_string(i) +
                "/</Prefix></Filter><Status>Enabled</Status><Expiration><Days>30</Days></Expiration></Rule>\n";
    return text + "</LifecycleConfiguration>\n";
}

// Sends a press and a release straight to the widget; sendEvent returns once the event is handled,
// so both can live on the stack. The key code is Key_A for every letter, as the editor inserts the
// event's text and not its code.
void key(QWidget* w, char c) {
    const QString text(QChar::fromLatin1(c));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
}

void toEnd(QPlainTextEdit* edit) {
    edit->setFocus();
    // A freshly filled editor has its cursor at the start, so without this the keys would go in
    // before the first tag.
    edit->moveCursor(QTextCursor::End);
}

double bare(const std::string& text) {
    QPlainTextEdit edit;
    edit.resize(600, 800);
    edit.show();
    edit.setPlainText(QString::fromStdString(text));
    toEnd(&edit);
    QCoreApplication::processEvents();
    const auto start = bench::Steady::now();
    for (int i = 0; i < kKeys; ++i) {
        // The letters run from a to z and start over: key 25 is z and key 26 is a again.
        key(&edit, 'a' + static_cast<char>(i % 26));
        QCoreApplication::processEvents();
    }
    const double took = bench::since(start);
    // Stops the benchmark if a keystroke was lost, as a run that typed less would look faster than
    // it is.
    if (edit.toPlainText().size() != static_cast<int>(text.size()) + kKeys) std::abort();
    return took;
}

double pane(const std::string& text, const std::string& folder) {
    VirtualClock clock;
    dispatch::ManualQueue queue(clock);
    dispatch::ScopedMainQueue scoped(queue);
    auto store = std::make_shared<app::Store>(folder + "/favorites.json", defaults::Defaults(folder + "/defaults.json"));
    // The bucket is tied to the first drive in the store, so favorites.json must hold at least one
    // record before this function is called.
    auto bucket = std::make_shared<app::Bucket>("logs", app::Date{}, "d", store->drives()[0]);
    bucket->lifecycle = text;
    // The clean copy is taken after the document is set, so the bucket starts out unedited and any
    // later difference comes from the typing.
    bucket->cleanBucket = bucket->copy();
    store->setSelectedBucket(bucket);
    ui::QtHost host(queue, [store] { return ui::view(app::BucketLifecycleContentView()).environmentObject(store); });
    host.window()->resize(600, 800);
    host.window()->show();
    queue.run_until_idle();
    QCoreApplication::processEvents();
    QPlainTextEdit* edit = nullptr;
    // The real widget is looked up through the rendered nodes, which is why the queue is drained
    // first. If there were several text editors the last one would be used; a widget of another
    // class gives null and ends in the abort below.
    for (const auto& path : host.renderer().order())
        if (const ui::Node* n = host.renderer().node_at(path); n && n->kind == ui::Kind::text_editor)
            edit = dynamic_cast<QPlainTextEdit*>(host.widget_at(path));
    if (!edit) std::abort();
    toEnd(edit);
    const auto start = bench::Steady::now();
    for (int i = 0; i < kKeys; ++i) {
        key(edit, 'a' + static_cast<char>(i % 26));
        // Draining after each key lets the edit reach the bucket and be rendered before the next
        // one, so keystrokes are not merged into one update.
        queue.run_until_idle();
        QCoreApplication::processEvents();
    }
    const double took = bench::since(start);
    // Checks the bucket and not the widget: the document must have grown by exactly 1,000 bytes
    // and count as changed, which proves that the keys went all the way through.
    if (bucket->lifecycle->size() != text.size() + kKeys || !*bucket->dirty) std::abort();
    return took;
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication qapp(argc, argv);
    keychain::MemoryStore keys;
    keychain::set_default_store(&keys);
    // A writable array is needed, since mkdtemp replaces the six X characters in place with the
    // name it picked.
    char folder[] = "/tmp/bench-app-bucket-editor-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    std::ofstream(std::string(folder) + "/favorites.json")
        << R"([{"id":"d","name":"Bench","type":"s3","username":"u","host":"h"}])";
    const std::string text = document();
    const auto [ours, reference] =
        bench::best_in_turns(kRounds, [&] { pane(text, folder); }, [&] { bare(text); });
    // The folder has to stay until all rounds are over, because each call of pane opens its files
    // anew.
    std::filesystem::remove_all(folder);
    std::printf("%d keystrokes at the end of a %zu-byte lifecycle document, best of %d\n", kKeys, text.size(), kRounds);
    std::printf("lifecycle pane:   %8.0f keystrokes/s\n", kKeys / ours);
    std::printf("bare text editor: %8.0f keystrokes/s\n", kKeys / reference);
    const bool met = bench::report("document typing", ours, reference, false, kTarget);
    keychain::set_default_store(nullptr);
    return met ? 0 : 1;
}
