// The renderer: expands a view tree, keeps custom views' state by position,
// runs appear, disappear and change actions, and re-renders on the main queue
// after a State is set or an observed object announces a change.
//
// One render, on the main queue:
//   1. the root function and every custom view's body run; each body gets its
//      state at its path (created from the initial value when new); a body
//      that asks for an environment object nobody provides is replaced by a
//      placeholder text and logged;
//   2. nodes whose path is gone lose their state and run their disappear
//      actions (in the previous tree's order) - before anything is updated,
//      so a row whose id is gone never reads past a shortened list;
//   3. the host commits the new tree (it too drops gone positions first);
//   4. appear actions of new paths run in tree order (each showing: a node
//      that goes and comes back appears again);
//   5. change actions run in tree order for watched values that differ from
//      the last render (old value, new value); never on first appearance.
// Announcements and State changes from any thread only schedule a render.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/ui/view.h"

namespace orbisk::ui {

class Renderer {
public:
    // Called with the new tree and the paths that went away since the last.
    using Commit = std::function<void(const Node& root, const std::vector<std::string>& gone)>;

    Renderer(dispatch::Queue& main, std::function<Node()> root, Commit commit);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    void render();       // renders now (on the main queue)
    void invalidate();   // schedules a render

    const Node& tree() const { return tree_; }
    // Every node by path, root, shown sheets and kept rows included.
    const Node* node_at(const std::string& path) const;
    // Every path in tree order. With kept rows (ForEach(cx, ...) in a list)
    // it is made on the first call after a render: the render itself walks
    // only the rest of the tree.
    const std::vector<std::string>& order() const;
    std::uint64_t render_count() const { return renders_; }
    // Runs `fn` after `ms` on the main queue only if the node at `path` is
    // still the showing it was when asked (it did not go away meanwhile).
    void after_if_present(const std::string& path, int ms, std::function<void()> fn);
    dispatch::Queue& queue() const { return queue_; }

private:
    class Scheduler;
    class BodyContext;
    struct ViewState {
        std::vector<std::shared_ptr<void>> slot_values;
    };

    void expand(Node& node, const std::string& path, const std::shared_ptr<const std::map<std::type_index, std::shared_ptr<ObservableObject>>>& env,
                bool in_list = false);
    void index(const Node& node);
    void index_all(const Node& node) const;
    const std::map<std::string, const Node*>& all_by_path() const;

    dispatch::Queue& queue_;
    std::function<Node()> root_;
    Commit commit_;
    std::shared_ptr<Scheduler> scheduler_;

    Node tree_;
    std::map<std::string, const Node*> by_path_;
    std::vector<std::string> order_;
    std::map<std::string, ViewState> states_;
    std::map<std::string, std::vector<std::any>> watched_;
    std::map<std::string, std::uint64_t> showing_;  // path -> showing number
    std::uint64_t next_showing_ = 0;
    std::map<ObservableObject*, std::pair<std::shared_ptr<ObservableObject>, ObservableObject::Token>> observed_;
    std::map<ObservableObject*, std::shared_ptr<ObservableObject>> observed_now_;  // during a render
    std::uint64_t renders_ = 0;
    // Kept rows are in neither by_path_ nor order_; the full index holding
    // them too is made when first asked for after a render.
    bool has_blocks_ = false;
    mutable bool all_valid_ = false;
    mutable std::map<std::string, const Node*> all_by_path_;
    mutable std::vector<std::string> all_order_;
};

} // namespace orbisk::ui
