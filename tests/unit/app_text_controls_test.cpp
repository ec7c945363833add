// The text controls on the headless host with the main queue in virtual
// time: a field shows its binding's text as it is now and writes through the
// binding of the newest render, its caret stays while the text is its own,
// focus is taken once; the search box names the selected connection, clears
// the search and hides when there is nothing to search.
#include <gtest/gtest.h>

#include "app/connections/Store.h"
#include "app/window/TextControls.h"
#include "platform/ui/headless_host.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace orbisk::ui;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Texts a render reads through whichever binding it is given.
struct Texts : ObservableObject {
    std::string a, b;
    bool editB = false;
    Binding<std::string> of(std::string Texts::*field) {
        return Binding<std::string>([this, field] { return this->*field; },
                                    [this, field](std::string v) {
                                        objectWillChange();
                                        this->*field = std::move(v);
                                    });
    }
};

struct TwoTexts {
    std::shared_ptr<Texts> texts;
    bool password = false;
    bool focus = true;
    Node body(Context& cx) const {
        cx.observe(texts);
        auto bound = texts->of(texts->editB ? &Texts::b : &Texts::a);
        return VStack({view(CustomTextField{bound, "name", password, focus, ""}),
                       TextField("other", Binding<std::string>::constant(""))});
    }
};

class TextControlsTest : public ::testing::Test {
protected:
    orbisk_test::VirtualMain time;
    std::shared_ptr<Texts> texts = std::make_shared<Texts>();
};

TEST_F(TextControlsTest, AFieldShowsItsBindingsTextAndEditsTheNewestBinding) {
    for (bool password : {false, true}) {
        SCOPED_TRACE(password ? "secure" : "plain");
        texts->a = "first";
        texts->b = "second";
        texts->editB = false;
        HeadlessHost host(time.main, [this, password] { return view(TwoTexts{texts, password}); });
        host.settle();
        const std::string shown = password ? "*****" : "first";
        EXPECT_EQ(host.dump(), (std::vector<std::string>{(password ? "secure-field" : "text-field") +
                                                             std::string(" \"name\" = \"") + shown + "\"",
                                                         "text-field \"other\""}));
        // Text written elsewhere shows at the next render.
        texts->of(&Texts::a).set("changed");
        host.settle();
        EXPECT_EQ(host.read(by_placeholder("name")).value, password ? "*******" : "changed");
        // The same field now stands for another text: keystrokes go there.
        texts->objectWillChange();
        texts->editB = true;
        host.settle();
        EXPECT_EQ(host.read(by_placeholder("name")).value, password ? "******" : "second");
        ASSERT_TRUE(host.type(by_placeholder("name"), "!"));
        EXPECT_EQ(texts->b, "second!");
        EXPECT_EQ(texts->a, "changed") << "the first binding is left alone";
    }
}

TEST_F(TextControlsTest, TheCaretStaysWhileTheFieldsTextIsUnchanged) {
    HeadlessHost host(time.main, [this] { return view(TwoTexts{texts}); });
    host.settle();
    ASSERT_TRUE(host.type(by_placeholder("name"), "abcd"));
    ASSERT_TRUE(host.set_cursor(by_placeholder("name"), 1));
    texts->objectWillChange();  // a render that brings the same text
    host.settle();
    ASSERT_TRUE(host.type(by_placeholder("name"), "X"));
    EXPECT_EQ(texts->a, "aXbcd");
    // Every keystroke wrote the whole text, nothing trimmed.
    ASSERT_TRUE(host.type(by_placeholder("name"), " "));
    EXPECT_EQ(texts->a, "aX bcd");
}

TEST_F(TextControlsTest, FocusIsTakenOnceAfterTheDelayAndOnlyWhenAsked) {
    for (bool focus : {true, false}) {
        SCOPED_TRACE(focus);
        HeadlessHost host(time.main, [this, focus] { return view(TwoTexts{texts, false, focus}); });
        host.settle();
        EXPECT_FALSE(host.read(by_placeholder("name")).focused);
        time.clock.advance(std::chrono::milliseconds(CustomTextField::kFocusDelayMs));
        host.settle();
        EXPECT_EQ(host.read(by_placeholder("name")).focused, focus);
        if (!focus) continue;
        // Moved elsewhere by the user, it does not take it back on later renders.
        ASSERT_TRUE(host.type(by_placeholder("other"), "x"));
        texts->objectWillChange();
        host.settle();
        time.clock.advance(1s);
        host.settle();
        EXPECT_FALSE(host.read(by_placeholder("name")).focused);
        EXPECT_TRUE(host.read(by_placeholder("other")).focused);
    }
}

TEST_F(TextControlsTest, ProgressIndicatorSpinsInTheStyleOfEachRender) {
    auto style = std::make_shared<ProgressIndicatorStyle>(ProgressIndicatorStyle::spinning);
    auto model = std::make_shared<Texts>();
    struct Root {
        std::shared_ptr<ProgressIndicatorStyle> style;
        std::shared_ptr<Texts> model;
        Node body(Context& cx) const {
            cx.observe(model);
            auto s = style;
            return view(ProgressIndicator{Binding<ProgressIndicatorStyle>([s] { return *s; }, nullptr)});
        }
    };
    HeadlessHost host(time.main, [&] { return view(Root{style, model}); });
    host.settle();
    const Node* shown = host.find(by_accessibility("Working"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(host.read(by_accessibility("Working")).value, "spinning");
    EXPECT_EQ(shown->style.frame->width, 16);
    *style = ProgressIndicatorStyle::bar;
    model->objectWillChange();
    host.settle();
    shown = host.find(by_accessibility("Working"));
    EXPECT_EQ(host.read(by_accessibility("Working")).value, "spinning");
    EXPECT_EQ(shown->style.frame->width, std::nullopt);
    EXPECT_EQ(shown->style.frame->max_width, kInfinity);
}

class SearchBoxTest : public TextControlsTest {
protected:
    orbisk_test::TempDir dir;
    std::shared_ptr<Store> store;
    std::vector<std::string> searched;
    std::vector<std::string> cancelled;  // engines told to stop a search
    std::unique_ptr<HeadlessHost> host;

    void open(int connections, std::int64_t selected) {
        json records = json::array();
        for (int i = 0; i < connections; ++i)
            records.push_back({{"id", "id" + std::to_string(i)}, {"name", "Drive " + std::to_string(i)}, {"type", "s3"},
                               {"username", "u"}, {"host", "h"}});
        store = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
        store->trace = [](const std::string&) {};
        store->requests.searchBucket = [this](const std::string&, const std::string& text, const std::string&,
                                              KvMessages::ReturningCompletion) { searched.push_back(text); };
        store->requests.cancelSearch = [this](const std::string& domain) { cancelled.push_back(domain); };
        store->setSelectedDriveIndex(selected);
        if (connections)
            store->setSelectedBucket(std::make_shared<Bucket>("b", orbisk::clock().wall_now(), "id0", store->drives()[0]));
        host = std::make_unique<HeadlessHost>(time.main, [this] {
            return view(BlankView{Binding<std::string>([s = store] { return s->searchText(); },
                                                       [s = store](std::string v) { s->setSearchText(std::move(v)); })})
                .environmentObject(store);
        });
        host->settle();
    }
};

TEST_F(SearchBoxTest, ThePlaceholderNamesTheSelectedConnectionAndTheBoxHidesWithoutOne) {
    struct Case {
        int connections;
        std::int64_t selected;
        std::vector<std::string> dump;
    };
    const std::vector<Case> cases{
        {2, 1, {"image \"Search\" = \"edit-find\"", "text-field \"Search Drive 1...\""}},
        {2, 0, {"image \"Search\" = \"edit-find\"", "text-field \"Search Drive 0...\""}},
        {2, 5, {}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " / " + std::to_string(c.selected));
        open(c.connections, c.selected);
        EXPECT_EQ(host->dump(), c.dump);
    }
}

TEST_F(SearchBoxTest, EachKeystrokeSearchesAndTheClearButtonEmptiesTheField) {
    open(2, 1);
    EXPECT_EQ(host->find(by_accessibility("Clear Search")), nullptr);
    ASSERT_TRUE(host->type(by_placeholder("Search Drive 1..."), "abc"));
    EXPECT_EQ(searched, (std::vector<std::string>{"a", "ab", "abc"}));
    host->press_return();  // no commit step: Return changes nothing
    EXPECT_EQ(store->searchText(), "abc");
    EXPECT_TRUE(cancelled.empty());
    ASSERT_TRUE(host->press(by_accessibility("Clear Search")));
    EXPECT_EQ(store->searchText(), "");
    EXPECT_EQ(cancelled, (std::vector<std::string>{"id0"})) << "the engine stops listing";
    EXPECT_EQ(host->read(by_placeholder("Search Drive 1...")).value, "");
    EXPECT_EQ(host->find(by_accessibility("Clear Search")), nullptr);
}

} // namespace
