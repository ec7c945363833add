// The object action windows on the Qt host offscreen, with the engine's
// answers scripted: a long signed URL shows whole (wrapped inside the
// window, no scrolling) and the permissions window shows a canonical owner
// id whole, with no scroll bars, and its grant row tells it whole. Pictures are kept in <build>/gallery/object-views.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextEdit>

#include "app/buckets/Bucket.h"
#include "app/objects/FPUIViews.h"
#include "integration/qt_offscreen.h"
#include "support/test_support.h"

using namespace orbisk::app;
namespace ui = orbisk::ui;

namespace {

struct Sent {
    std::string command;
    KvMessages::TextCompletion done;
};

class ObjectWindows : public ::testing::Test {
protected:
    void SetUp() override {
        setBucketTransport([this](const BucketCommand& c, const std::string&, KvMessages::TextCompletion done) {
            sent.push_back({c.command, std::move(done)});
        });
    }
    void TearDown() override { setBucketTransport(nullptr); }

    // Shows the window of `mode`, answers its load with `answer`.
    std::unique_ptr<orbisk_test::SideBySide> show(ModalMode mode, const std::string& answer) {
        auto state = std::make_shared<FPState>(mode, "/photos/a.jpg", "d1");
        auto hosts = std::make_unique<orbisk_test::SideBySide>(
            [state] { return ui::view(DContentView{}).environmentObject(state); }, "Orbisk");
        for (auto& s : sent) s.done(answer, std::nullopt);
        sent.clear();
        for (int i = 0; i < 3; ++i) {
            dynamic_cast<orbisk::dispatch::ManualQueue&>(orbisk::dispatch::main_queue()).run_until_idle();
            QApplication::processEvents();
        }
        return hosts;
    }
    std::vector<Sent> sent;
};

const std::string kGallery = std::string(ORBISK_BINARY_DIR) + "/gallery/object-views/";

TEST_F(ObjectWindows, ALongSignedURLShowsWhole) {
    const std::string url = "https://photos.s3.eu-west-1.amazonaws.com/2024/summer/a.jpg?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20240101%2Feu-west-1%2Fs3%2Faws4_request"
                            "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=604800&X-Amz-SignedHeaders=host"
                            "&X-Amz-Signature=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    auto hosts = show(ModalMode::objectURL, nlohmann::json{{"url", url}}.dump());
    EXPECT_EQ(orbisk_test::snapshot_problem(hosts->qt(), kGallery + "url"), "");
    EXPECT_EQ(orbisk_test::scrolling(hosts->qt().window()), "");
    auto* editor = hosts->qt().window()->findChild<QPlainTextEdit*>();
    ASSERT_NE(editor, nullptr);
    const QRect inWindow(editor->mapTo(hosts->qt().window(), QPoint(0, 0)), editor->size());
    EXPECT_LE(inWindow.right(), hosts->qt().window()->width()) << "the editor ends inside the window";
}

TEST_F(ObjectWindows, ThePermissionsShowACanonicalOwnersIdWholeWithoutScrollBars) {
    const std::string owner(64, 'c');
    const std::string acl = "<AccessControlPolicy><Owner><ID>" + owner + "</ID></Owner><AccessControlList>"
                            "<Grant><Grantee><ID>" + owner + "</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>"
                            "</AccessControlList></AccessControlPolicy>";
    auto hosts = show(ModalMode::objectACL, acl);
    EXPECT_EQ(orbisk_test::snapshot_problem(hosts->qt(), kGallery + "acl"), "");
    EXPECT_EQ(orbisk_test::scrolling(hosts->qt().window()), "");
    // The owner's id whole, inside the window.
    QLabel* shown = nullptr;
    for (auto* label : hosts->qt().window()->findChildren<QLabel*>())
        if (label->text() == QString::fromStdString("Owner: " + owner)) shown = label;
    ASSERT_NE(shown, nullptr);
    EXPECT_GE(shown->width(), shown->fontMetrics().horizontalAdvance(shown->text()));
    EXPECT_LE(shown->mapTo(hosts->qt().window(), QPoint(shown->width(), 0)).x(), hosts->qt().window()->width());
    // The owner's grant row shortens the id in the middle and tells it whole.
    EXPECT_EQ(orbisk_test::shortened_text_problem(hosts->qt().window(), owner + " (owner)"), "");
}

} // namespace
