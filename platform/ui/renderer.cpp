// The renderer (see renderer.h): expansion, state by position, the order of
// disappear, commit, appear and change, and render scheduling.
#include "platform/ui/renderer.h"

#include <mutex>
#include <set>

#include "platform/oslog/oslog.h"

namespace orbisk::ui {

namespace {

const oslog::Logger& logger() {
    static const oslog::Logger log("orbisk", "ui");
    return log;
}

using EnvMap = std::map<std::type_index, std::shared_ptr<ObservableObject>>;

// A row id may hold any bytes; '/' and '%' are escaped so a path splits at
// its separators only.
std::string escape_key(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c == '/') out += "%2F";
        else if (c == '%') out += "%25";
        else out += c;
    }
    return out;
}

// One path step: position or key, then kind, then the type for a component. The '#' keeps a row
// with key "2" apart from an unkeyed node at index 2. Since kind and type are part of the step, a
// different view at the same place gets a new path and so starts with new state.
std::string segment(const Node& node, std::size_t index) {
    std::string s = node.key.empty() ? std::to_string(index) : "#" + escape_key(node.key);
    s += ":";
    s += kind_name(node.kind);
    if (node.kind == Kind::component) s += "<" + node.type + ">";
    return s;
}

} // namespace

// Coalesces render requests into one block on the main queue; outlived by
// the blocks and States that hold it, it does nothing once the renderer is
// gone.
class Renderer::Scheduler final : public Invalidator {
public:
    Scheduler(Renderer* owner) : owner_(owner) {}
    // The lock is held while owner_ is read, and detach() takes the same lock, so the renderer's
    // destructor cannot get past it while its queue is being used here. Any number of calls before
    // the block runs yield one render.
    void invalidate() override {
        std::lock_guard lock(mutex_);
        if (!owner_ || scheduled_) return;
        scheduled_ = true;
        dispatch::Queue& q = owner_->queue_;
        // Weak, so a block still waiting in the queue does not keep the scheduler alive.
        std::weak_ptr<Scheduler> self = std::static_pointer_cast<Scheduler>(owner_->scheduler_);
        q.async([self] {
            if (auto s = self.lock()) s->fire();
        });
    }
    void fire() {
        Renderer* owner;
        {
            std::lock_guard lock(mutex_);
            // Cleared before rendering, so an invalidate() made during the render queues another
            // one instead of being dropped.
            scheduled_ = false;
            owner = owner_;
        }
        if (owner) owner->render();  // the renderer lives on the main queue; it cannot go meanwhile
    }
    Renderer* owner() {
        std::lock_guard lock(mutex_);
        return owner_;
    }
    void detach() {
        std::lock_guard lock(mutex_);
        owner_ = nullptr;
    }

private:
    std::mutex mutex_;
    Renderer* owner_;
    bool scheduled_ = false;
};

// Handed to a component's body for one expansion. It records what the body observes and hands out
// the state slots kept for the path.
class Renderer::BodyContext final : public Context {
public:
    BodyContext(Renderer& r, const std::string& path, ViewState& state, const EnvMap& env)
        : renderer_(r), path_(path), state_(state), env_(env) {}
    void observe(const std::shared_ptr<ObservableObject>& object) override {
        if (object) renderer_.observed_now_[object.get()] = object;
    }
    const std::string& path() const override { return path_; }
    const std::string& missing() const { return missing_; }

protected:
    // Slots are matched by call order: the count restarts at zero for each expansion, so the third
    // request gets the third slot of the last render. A body must ask for its slots in the same
    // order every time. A first request adds an empty slot.
    std::shared_ptr<void>& next_slot() override {
        if (slot_ == state_.slot_values.size()) state_.slot_values.emplace_back();
        return state_.slot_values[slot_++];
    }
    std::shared_ptr<Invalidator> invalidator() override { return renderer_.scheduler_; }
    // A found object is observed too, so its changes cause a render. Only the first missing name
    // is kept, and expand() then replaces the body's result.
    std::shared_ptr<ObservableObject> lookup(std::type_index type, const char* name) override {
        auto it = env_.find(type);
        if (it == env_.end()) {
            if (missing_.empty()) missing_ = name;
            return nullptr;
        }
        observe(it->second);
        return it->second;
    }

private:
    Renderer& renderer_;
    const std::string& path_;
    ViewState& state_;
    const EnvMap& env_;
    std::size_t slot_ = 0;
    std::string missing_;
};

Renderer::Renderer(dispatch::Queue& main, std::function<Node()> root, Commit commit)
    : queue_(main), root_(std::move(root)), commit_(std::move(commit)), scheduler_(std::make_shared<Scheduler>(this)) {}

// Detaching comes first: blocks still queued and invalidators still held then find no owner and do
// nothing.
Renderer::~Renderer() {
    std::static_pointer_cast<Scheduler>(scheduler_)->detach();
    for (auto& [raw, entry] : observed_) entry.first->unsubscribe(entry.second);
}

void Renderer::invalidate() { scheduler_->invalidate(); }

// The small index is tried first; the full one, which includes rows kept in blocks, is built only
// if that misses and the tree has blocks.
const Node* Renderer::node_at(const std::string& path) const {
    auto it = by_path_.find(path);
    if (it != by_path_.end()) return it->second;
    if (!has_blocks_) return nullptr;
    const auto& all = all_by_path();
    auto found = all.find(path);
    return found == all.end() ? nullptr : found->second;
}

const std::vector<std::string>& Renderer::order() const {
    if (!has_blocks_) return order_;
    // Called for its side effect of filling all_order_.
    all_by_path();
    return all_order_;
}

const std::map<std::string, const Node*>& Renderer::all_by_path() const {
    if (!all_valid_) {
        all_by_path_.clear();
        all_order_.clear();
        index_all(tree_);
        all_valid_ = true;
    }
    return all_by_path_;
}

// Parents come before children, then block rows, then sheets. The stored pointers refer into
// tree_, so they hold only until the next render.
void Renderer::index_all(const Node& node) const {
    all_by_path_[node.path] = &node;
    all_order_.push_back(node.path);
    for (const auto& child : node.children) index_all(child);
    if (node.block) {
        for (const auto& row : node.block->rows) index_all(row);
    }
    for (const auto& sheet : node.presented) index_all(sheet);
}

namespace {

// A plain row's paths: it has no views, so nothing else to expand.
void assign_paths(Node& node, const std::string& path) {
    node.path = path;
    for (std::size_t i = 0; i < node.children.size(); ++i) assign_paths(node.children[i], path + "/" + segment(node.children[i], i));
}

} // namespace

// Turns a node into its final form in place: sets paths, runs component bodies, and adds sheet
// content. Bodies register observed objects in observed_now_, which render() reads afterwards.
void Renderer::expand(Node& node, const std::string& path, const std::shared_ptr<const EnvMap>& env, bool in_list) {
    node.path = path;
    if (node.block) {
        RowBlock& block = *node.block;
        if (!in_list) {
            // Outside a list a host shows each row as its own construct: the
            // rows are expanded like any others.
            node.children.assign(block.rows.begin(), block.rows.end());
            node.block.reset();
        } else {
            // Only rows new since the last render get their paths. A row
            // with an id has a path that does not depend on its place: one
            // that moved keeps the path it has under the same base.
            const bool rebased = block.base != path;
            // A changed base makes every stored row path wrong, so numbering starts again from row
            // 0 and keyed rows are redone too.
            if (rebased) {
                block.base = path;
                block.pathed = 0;
            }
            // With 100 rows already pathed and 20 appended, the loop visits only rows 100 to 119.
            for (std::size_t i = block.pathed; i < block.rows.size(); ++i) {
                Node& row = block.rows[i];
                if (!rebased && !row.key.empty() && !row.path.empty()) continue;
                assign_paths(row, path + "/" + segment(row, i));
            }
            block.pathed = block.rows.size();
            return;
        }
    }
    std::shared_ptr<const EnvMap> here = env;
    if (!node.environment.empty()) {
        // Copied so that the additions reach only this node and its descendants; siblings keep the
        // outer map. An entry of the same type replaces the outer one.
        auto copy = std::make_shared<EnvMap>(*env);
        for (auto& entry : node.environment) (*copy)[entry.type] = entry.object;
        here = copy;
    }
    if (node.kind == Kind::component && node.body) {
        // Created on the first expansion at this path and found again on later ones; render()
        // erases it when the path goes.
        ViewState& state = states_[path];
        BodyContext cx(*this, path, state, *here);
        Node child = node.body(cx);
        if (!cx.missing().empty()) {
            logger().log(oslog::Level::error, "view at %s has no environment object %s; showing a placeholder",
                         path, cx.missing());
            child = Text("Missing environment object " + cx.missing());
            child.test_id = "missing-environment-object";
        }
        node.children.clear();
        node.children.push_back(std::move(child));
    }
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        // Only direct children of a list keep their row blocks; a block deeper down is turned into
        // ordinary children.
        expand(node.children[i], path + "/" + segment(node.children[i], i), here, node.kind == Kind::list);
    }
    node.presented.clear();
    // The content is built only while the sheet is shown. Closing it makes its paths vanish, which
    // drops their state and runs their disappear actions.
    if (node.sheet_shown && node.sheet_content && node.sheet_shown->get()) {
        Node content = node.sheet_content();
        node.presented.push_back(std::move(content));
        // Child steps start with a digit or '#', so "sheet:" cannot clash with one. The sheet
        // inherits this node's environment.
        expand(node.presented.back(), path + "/sheet:" + std::string(kind_name(node.presented.back().kind)), here);
    }
}

// Rows inside a block are not entered here, only noted through has_blocks_. They therefore get no
// appear, disappear or change handling.
void Renderer::index(const Node& node) {
    if (node.block) has_blocks_ = true;
    by_path_[node.path] = &node;
    order_.push_back(node.path);
    for (const auto& child : node.children) index(child);
    for (const auto& sheet : node.presented) index(sheet);
}

void Renderer::render() {
    ++renders_;
    // The bodies may change kept rows: the full index is made again when asked.
    all_valid_ = false;
    all_by_path_.clear();
    all_order_.clear();
    Node next = root_ ? root_() : EmptyView();
    observed_now_.clear();
    expand(next, segment(next, 0), std::make_shared<const EnvMap>());

    // Follow the objects this render read.
    for (auto it = observed_.begin(); it != observed_.end();) {
        // Objects read in both renders keep their subscription; only those no longer read are
        // dropped.
        if (!observed_now_.count(it->first)) {
            it->second.first->unsubscribe(it->second.second);
            it = observed_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [raw, object] : observed_now_) {
        if (observed_.count(raw)) continue;
        // Weak, so a subscription does not keep the scheduler alive. A change only queues a render
        // and never runs one inside the notification.
        std::weak_ptr<Invalidator> weak = scheduler_;
        auto token = object->subscribe([weak] {
            if (auto s = weak.lock()) s->invalidate();
        });
        observed_[raw] = {object, token};
    }
    observed_now_.clear();

    Node previous = std::move(tree_);
    std::map<std::string, const Node*> previous_by_path = std::move(by_path_);
    std::vector<std::string> previous_order = std::move(order_);
    tree_ = std::move(next);
    by_path_.clear();
    order_.clear();
    has_blocks_ = false;
    // Must follow the move into tree_, because the index stores node addresses and the root's
    // address changes with the move.
    index(tree_);

    // Gone first: state dropped, disappear actions run.
    std::vector<std::string> gone;
    for (const auto& path : previous_order) {
        if (!by_path_.count(path)) gone.push_back(path);
    }
    for (const auto& path : gone) {
        // State goes before the path's own disappear actions run, and all of this happens before
        // the commit.
        states_.erase(path);
        watched_.erase(path);
        showing_.erase(path);
        for (const auto& action : previous_by_path[path]->on_disappear) action();
    }
    // State of custom views that were expanded this time but never indexed
    // cannot exist, so states_ holds only live paths now.

    std::vector<std::string> appeared;
    for (const auto& path : order_) {
        if (previous_by_path.count(path)) continue;
        // Every appearance gets a new number, so a path that closes and comes back can be told
        // from its earlier showing; after_if_present() relies on this.
        showing_[path] = ++next_showing_;
        appeared.push_back(path);
    }

    // The host gets the new tree and the removed paths before any appear or change action runs. On
    // the first render the removed list is empty.
    if (commit_) commit_(tree_, gone);

    for (const auto& path : appeared) {
        for (const auto& action : by_path_[path]->on_appear) action();
    }
    for (const auto& path : order_) {
        const Node* node = by_path_[path];
        if (node->on_change.empty()) continue;
        auto& last = watched_[path];
        // Values are compared by position, so a node that just appeared, or whose number of
        // watchers changed, only records its values. Going from one watcher to two runs no action
        // in that render.
        bool had = previous_by_path.count(path) && last.size() == node->on_change.size();
        std::vector<std::any> now;
        for (const auto& w : node->on_change) now.push_back(w.value);
        if (had) {
            for (std::size_t i = 0; i < node->on_change.size(); ++i) {
                const auto& w = node->on_change[i];
                if (w.differs(last[i], w.value)) w.action(last[i], w.value);
            }
        }
        // Stored after the actions, which still receive the old values through last.
        watched_[path] = std::move(now);
    }
}

// Runs fn after the delay only if the path is still in the same showing as now. If the path is not
// showing at the time of the call, fn is dropped at once.
void Renderer::after_if_present(const std::string& path, int ms, std::function<void()> fn) {
    auto it = showing_.find(path);
    if (it == showing_.end()) return;
    std::uint64_t showing = it->second;
    std::weak_ptr<Scheduler> weak = std::static_pointer_cast<Scheduler>(scheduler_);
    queue_.after(dispatch::Millis(ms), [weak, path, showing, fn = std::move(fn)] {
        auto s = weak.lock();
        Renderer* r = s ? s->owner() : nullptr;  // null once the renderer is gone
        if (!r) return;
        auto found = r->showing_.find(path);
        // If the path had number 4 when the delay began and was closed and reopened as 9, the
        // numbers differ and fn does not run.
        if (found == r->showing_.end() || found->second != showing) return;  // closed meanwhile
        fn();
    });
}

} // namespace orbisk::ui
