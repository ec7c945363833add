// The model side of the view layer: observable objects, published fields and
// bindings.
//
// - ObservableObject announces "about to change" to its subscribers; hosts
//   subscribe and schedule a re-render on the main queue, so the render sees
//   the stored value. objectWillChange() is the manual announcement.
// - Published<T> is a field of such an object: each assignment announces
//   first, then stores (even when the value is the same, as the views expect).
// - Binding<T> is a getter and a setter: of a published field, of a view's
//   State, of anything (two functions), or a constant.
// - GrowingList<T> is a list that mostly grows at its end (search hits
//   arriving page by page), with a stamp that tells a view whether the
//   items it showed are still the list's first ones.
// Announcements are made on the main queue; subscribing and unsubscribing may
// happen on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace orbisk::ui {

template <typename T>
class Binding {
public:
    Binding() = default;
    Binding(std::function<T()> get, std::function<void(T)> set) : get_(std::move(get)), set_(std::move(set)) {}
    static Binding constant(T value) {
        return Binding([value] { return value; }, [](T) {});
    }

    T get() const { return get_ ? get_() : T{}; }
    void set(T value) const {
        if (set_) set_(std::move(value));
    }
    explicit operator bool() const { return static_cast<bool>(get_); }

private:
    std::function<T()> get_;
    std::function<void(T)> set_;
};

class ObservableObject {
public:
    using Token = std::uint64_t;

    ObservableObject() = default;
    virtual ~ObservableObject() = default;
    ObservableObject(const ObservableObject&) = delete;
    ObservableObject& operator=(const ObservableObject&) = delete;

    Token subscribe(std::function<void()> will_change) {
        std::lock_guard lock(mutex_);
        subscribers_.emplace(++next_, std::move(will_change));
        return next_;
    }
    void unsubscribe(Token token) {
        std::lock_guard lock(mutex_);
        subscribers_.erase(token);
    }
    // Tells every subscriber that the object is about to change.
    void objectWillChange() {
        std::map<Token, std::function<void()>> copy;
        {
            std::lock_guard lock(mutex_);
            copy = subscribers_;
        }
        for (auto& [token, fn] : copy) fn();
    }

private:
    std::mutex mutex_;
    std::map<Token, std::function<void()>> subscribers_;
    Token next_ = 0;
};

template <typename T>
class Published {
public:
    explicit Published(ObservableObject& owner, T initial = T{}) : owner_(owner), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }
    // Announces, then stores.
    void set(T value) {
        owner_.objectWillChange();
        value_ = std::move(value);
    }
    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }
    // A binding that reads and assigns this field (the owner must outlive it).
    Binding<T> binding() {
        return Binding<T>([this] { return value_; }, [this](T v) { set(std::move(v)); });
    }

private:
    ObservableObject& owner_;
    T value_;
};

// A list that grows at its end. Its stamp stays while items are only
// appended and is renewed by anything else (assign, clear), so a view that
// kept rows for the first N items of a stamp builds rows for the new items
// alone, without comparing the old ones (ForEach(cx, GrowingList, ...)).
// Stamps are unique in the process: two lists never share one.
template <typename T>
class GrowingList {
public:
    GrowingList() = default;
    explicit GrowingList(std::vector<T> items) : items_(std::move(items)) {}
    // A copy is a list of its own (the two may grow apart): a new stamp.
    GrowingList(const GrowingList& other) : items_(other.items_) {}
    GrowingList& operator=(const GrowingList& other) {
        if (this != &other) assign(other.items_);
        return *this;
    }
    // A move hands the items and their stamp over; the source starts empty.
    GrowingList(GrowingList&& other) noexcept : items_(std::move(other.items_)), stamp_(other.stamp_) {
        other.items_.clear();
        other.stamp_ = next_stamp();
    }
    GrowingList& operator=(GrowingList&& other) noexcept {
        if (this != &other) {
            items_ = std::move(other.items_);
            stamp_ = other.stamp_;
            other.items_.clear();
            other.stamp_ = next_stamp();
        }
        return *this;
    }

    const std::vector<T>& items() const { return items_; }
    std::uint64_t stamp() const { return stamp_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    void assign(std::vector<T> items) {
        items_ = std::move(items);
        stamp_ = next_stamp();
    }
    void clear() { assign({}); }
    // In place: a page costs its own items, not a copy of all before it.
    void append(std::vector<T> more) {
        items_.insert(items_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }

private:
    static std::uint64_t next_stamp() {
        static std::atomic<std::uint64_t> next{0};
        return ++next;
    }
    std::vector<T> items_;
    std::uint64_t stamp_ = next_stamp();
};

} // namespace orbisk::ui
