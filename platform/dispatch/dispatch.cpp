// Dispatch queues: the elastic pool behind the global queues, the main loop,
// the manual test queue, repeating timers and the semaphore.
//
// Locks: each object has one mutex; no lock is held while a block runs, so
// no two of these locks ever nest.
#include "platform/dispatch/dispatch.h"

#include <atomic>
#include <vector>

namespace orbisk::dispatch {

// ---------------------------------------------------------------------------
// DelayList

void DelayList::add(Clock::steady_time when, Block block) {
    // The counter is part of the key, so blocks due at the same time stay distinct and run in the
    // order they were added.
    blocks_.emplace(std::make_pair(when, counter_++), std::move(block));
}

// Hands out at most one block, the earliest, and leaves out untouched when nothing is due. Callers
// repeat it until it returns false.
bool DelayList::pop_due(Clock::steady_time now, Block& out) {
    if (blocks_.empty() || blocks_.begin()->first.first > now) return false;
    out = std::move(blocks_.begin()->second);
    blocks_.erase(blocks_.begin());
    return true;
}

// ---------------------------------------------------------------------------
// The elastic pool behind the global queues.

namespace {

// Worker threads serve two block lists, and one timer thread moves delayed blocks into them when
// they fall due. All fields are guarded by mutex_. Threads start on demand, so the pool can be
// used again after shutdown.
class Pool {
public:
    // A worker is started whenever a block is queued and no idle worker is
    // left for it, up to this many; waiting blocks therefore do not starve
    // the others.
    static constexpr std::size_t max_workers = 64;
    // Idle workers kept; more than that retire after idle_timeout.
    static constexpr std::size_t idle_floor = 2;
    static constexpr Millis idle_timeout{5000};

    ~Pool() { shutdown(); }

    void push(Priority priority, Block block) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // While shutdown is under way new blocks are dropped, not kept for later.
            if (stopping_) return;
            (priority == Priority::default_ ? high_ : low_).push_back(std::move(block));
            std::size_t queued = high_.size() + low_.size();
            // A worker that was notified still counts as idle until it has the lock, so the whole
            // queue is compared with idle_. With one idle worker, a first block gives 1 > 1,
            // false, and wakes it; a second block queued before it gets going gives 2 > 1 and
            // starts another worker. That one needs no notification, as it looks at the queues
            // before it waits. At 64 workers the block stays queued until one of them is free.
            if (queued > idle_ && workers_ < max_workers) {
                start_worker_locked();
                return;
            }
        }
        // Woken after the lock is let go: an idle worker woken inside it
        // would at once wait again, for the lock.
        work_cv_.notify_one();
    }

    void push_after(Priority priority, Millis delay, Block block) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) return;
        // When due, the block goes through push like any other, so the timer thread never runs it
        // and a slow block cannot hold up other delays.
        delayed_.add(clock().now() + delay, [this, priority, b = std::move(block)]() mutable {
            push(priority, std::move(b));
        });
        // Makes the timer thread work out its deadline again, since the new block may be due
        // before the one it is waiting for.
        delays_changed_ = true;
        if (!timer_thread_.joinable()) {
            timer_thread_ = std::thread([this] { timer_loop(); });
        }
        timer_cv_.notify_one();
    }

    // Drops blocks that have not started, waits for those running and resets the pool for further
    // use. It must not be called from a block on the pool, whose thread would then have to join
    // itself.
    void shutdown() {
        std::vector<std::thread> to_join;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            stopping_ = true;
            high_.clear();
            low_.clear();
            delayed_.clear();
            for (auto& entry : threads_) to_join.push_back(std::move(entry.second));
            threads_.clear();
            for (auto& t : finished_) to_join.push_back(std::move(t));
            finished_.clear();
            if (timer_thread_.joinable()) to_join.push_back(std::move(timer_thread_));
            work_cv_.notify_all();
            timer_cv_.notify_all();
        }
        // Joined without the mutex, because each thread needs it to see stopping_ and leave.
        for (auto& t : to_join) t.join();
        std::unique_lock<std::mutex> lock(mutex_);
        // Workers that leave because of stopping_ do not lower workers_, so the count is set back
        // here, once all of them have been joined.
        workers_ = 0;
        idle_ = 0;
        stopping_ = false;
    }

    std::size_t worker_count() {
        std::unique_lock<std::mutex> lock(mutex_);
        return workers_;
    }

private:
    // Caller holds mutex_. Joining under it cannot deadlock: a thread in finished_ put itself
    // there under the same mutex and has nothing left to do but end.
    void start_worker_locked() {
        // Join workers that retired since the last start.
        for (auto& t : finished_) t.join();
        finished_.clear();
        ++workers_;
        std::thread t([this] { worker_loop(); });
        // The new worker first waits for mutex_, so its entry is in threads_ before it could look
        // for it.
        threads_.emplace(t.get_id(), std::move(t));
    }

    void worker_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (!high_.empty() || !low_.empty()) {
                // Background blocks are taken only while no default-priority block is queued.
                // Within a list the order is first in, first out.
                auto& q = !high_.empty() ? high_ : low_;
                Block block = std::move(q.front());
                q.pop_front();
                lock.unlock();
                block();
                block = nullptr;  // release what the block captured outside the lock
                lock.lock();
                continue;
            }
            ++idle_;
            // Idle workers retire by real time: a test's virtual clock may
            // go away while a worker waits.
            bool woke = work_cv_.wait_for(lock, idle_timeout, [this] {
                return stopping_ || !high_.empty() || !low_.empty();
            });
            --idle_;
            // idle_ no longer includes this worker. With three idle, the first to time out sees 2
            // and retires; the next sees 1 and goes back to waiting, so two remain.
            if (!woke && idle_ >= idle_floor) {
                // Retire: hand our own thread object to whoever starts or
                // stops workers next, since a thread cannot join itself.
                auto self = threads_.find(std::this_thread::get_id());
                if (self != threads_.end()) {
                    finished_.push_back(std::move(self->second));
                    threads_.erase(self);
                }
                --workers_;
                return;
            }
        }
    }

    // Sleeps until the earliest delayed block is due, or without limit when there is none.
    // push_after and shutdown cut the wait short through timer_cv_.
    void timer_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            auto changed = [this] { return stopping_ || delays_changed_; };
            if (delayed_.empty()) {
                timer_cv_.wait(lock, changed);
            } else {
                clock().wait_until(lock, timer_cv_, delayed_.next(), changed);
            }
            delays_changed_ = false;
            std::vector<Block> due;
            Block b;
            while (!stopping_ && delayed_.pop_due(clock().now(), b)) due.push_back(std::move(b));
            if (due.empty()) continue;
            // The wrapped blocks call push, which takes mutex_ itself, so running them with the
            // lock held would deadlock.
            lock.unlock();
            for (auto& d : due) d();
            due.clear();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable timer_cv_;
    std::deque<Block> high_;  // default priority
    std::deque<Block> low_;   // background priority
    DelayList delayed_;
    bool delays_changed_ = false;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;
    std::thread timer_thread_;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

class GlobalQueue final : public Queue {
public:
    explicit GlobalQueue(Priority priority) : priority_(priority) {}
    void async(Block block) override { pool().push(priority_, std::move(block)); }
    // A delay of zero or less skips the timer thread and queues the block at once.
    void after(Millis delay, Block block) override {
        if (delay.count() <= 0) {
            async(std::move(block));
        } else {
            pool().push_after(priority_, delay, std::move(block));
        }
    }

private:
    Priority priority_;
};

} // namespace

// The queue objects are made once and never destroyed: a block still
// running on the pool while the process exits may queue onto them after
// static destruction has begun.
Queue& global_queue(Priority priority) {
    static GlobalQueue* const background = new GlobalQueue(Priority::background);
    static GlobalQueue* const normal = new GlobalQueue(Priority::default_);
    return priority == Priority::background ? static_cast<Queue&>(*background) : *normal;
}

void shutdown_global_queues() { pool().shutdown(); }

std::size_t global_worker_count() { return pool().worker_count(); }

// ---------------------------------------------------------------------------
// MainLoop

MainLoop::~MainLoop() = default;

void MainLoop::async(Block block) {
    // The hook is copied under the lock and called after it, so it may call back into this loop
    // and set_wakeup_hook may replace it meanwhile.
    std::function<void()> hook;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.push_back(std::move(block));
        changed_ = true;
        hook = wakeup_;
    }
    cv_.notify_one();
    if (hook) hook();
}

void MainLoop::after(Millis delay, Block block) {
    std::function<void()> hook;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        delayed_.add(clock().now() + delay, std::move(block));
        changed_ = true;
        hook = wakeup_;
    }
    cv_.notify_one();
    if (hook) hook();
}

// Caller holds mutex_. Blocks that have fallen due go behind those already waiting in ready_, so a
// late delay does not overtake earlier async calls.
bool MainLoop::take_one(Block& out) {
    Block due;
    auto now = clock().now();
    while (delayed_.pop_due(now, due)) ready_.push_back(std::move(due));
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

void MainLoop::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // quit_ is looked at before each block, so blocks still queued stay for the next run. A quit
    // that comes before run makes that run return at once, because the flag is cleared only on the
    // way out.
    while (!quit_) {
        Block block;
        if (take_one(block)) {
            lock.unlock();
            block();
            block = nullptr;
            lock.lock();
            continue;
        }
        // changed_ records what was queued while no one was waiting on cv_. If it is left over
        // from a block already taken, it costs one extra pass and nothing more.
        auto woken = [this] { return quit_ || changed_; };
        if (delayed_.empty()) {
            cv_.wait(lock, woken);
        } else {
            clock().wait_until(lock, cv_, delayed_.next(), woken);
        }
        changed_ = false;
    }
    quit_ = false;
}

void MainLoop::quit() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
}

// For a thread that has its own event loop: runs everything due, including what those blocks
// queue, and returns how long that loop may sleep. -1 means no delayed block is waiting; otherwise
// the time is rounded up to whole milliseconds.
Millis MainLoop::run_pending() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Block block;
        if (!take_one(block)) break;
        lock.unlock();
        block();
        block = nullptr;
        lock.lock();
    }
    changed_ = false;
    if (delayed_.empty()) return Millis(-1);
    return clock().remaining(delayed_.next());
}

void MainLoop::set_wakeup_hook(std::function<void()> hook) {
    std::unique_lock<std::mutex> lock(mutex_);
    wakeup_ = std::move(hook);
}

void MainLoop::clear() {
    std::deque<Block> ready;
    DelayList delayed;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Pending blocks are dropped without being run.
        std::swap(ready, ready_);
        std::swap(delayed, delayed_);
    }
    // Destroyed here, outside the lock: a captured object may queue again.
}

namespace {
// Null stands for main_loop(). The pointer is not owned, so an installed queue must outlive its
// use.
std::atomic<Queue*> installed_main{nullptr};
}

// Never destroyed, like the global queues: a pool block may queue onto the
// main loop while the process exits.
MainLoop& main_loop() {
    static MainLoop* const loop = new MainLoop;
    return *loop;
}

Queue& main_queue() {
    Queue* q = installed_main.load(std::memory_order_acquire);
    return q ? *q : main_loop();
}

void set_main_queue(Queue* queue) { installed_main.store(queue, std::memory_order_release); }

// ---------------------------------------------------------------------------
// ManualQueue

void ManualQueue::async(Block block) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.push_back(std::move(block));
}

void ManualQueue::after(Millis delay, Block block) {
    std::unique_lock<std::mutex> lock(mutex_);
    delayed_.add(clock_.now() + delay, std::move(block));
}

// Runs blocks on the calling thread, including those queued by the blocks it runs, and returns how
// many ran. A block that queues itself again each time would keep it from returning.
std::size_t ManualQueue::run_until_idle() {
    std::size_t ran = 0;
    for (;;) {
        Block block;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            Block due;
            auto now = clock_.now();
            while (delayed_.pop_due(now, due)) ready_.push_back(std::move(due));
            if (ready_.empty()) return ran;
            block = std::move(ready_.front());
            ready_.pop_front();
        }
        block();
        ++ran;
    }
}

// Moves the clock from one due time to the next instead of in one jump, so each block sees the
// time it was due at. For advance(10) with blocks due at 3 and 7 the clock stops at 3, 7 and 10;
// if the block at 3 queues another with a delay of 2, that one runs at 5.
std::size_t ManualQueue::advance(Millis duration) {
    const auto target = clock_.now() + duration;
    std::size_t ran = run_until_idle();
    for (;;) {
        Clock::steady_time next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (delayed_.empty() || delayed_.next() > target) break;
            next = delayed_.next();
        }
        auto step = std::chrono::duration_cast<Millis>(next - clock_.now());
        if (step.count() > 0) clock_.advance(step);
        ran += run_until_idle();
    }
    // Covers the stretch after the last due block. Time that the blocks themselves added to the
    // clock counts towards the target.
    auto rest = std::chrono::duration_cast<Millis>(target - clock_.now());
    if (rest.count() > 0) clock_.advance(rest);
    ran += run_until_idle();
    return ran;
}

std::size_t ManualQueue::pending() const {
    std::unique_lock<std::mutex> lock(mutex_);
    return ready_.size() + delayed_.size();
}

// ---------------------------------------------------------------------------
// Timer

struct Timer::State {
    // Shared between the Timer and its queued ticks, with the mutable fields guarded by mutex. The
    // first tick is one interval after construction, on the clock of the queue.
    State(Queue& q, Millis i) : queue(q), interval(i), next_due(q.queue_clock().now() + i) {}

    Queue& queue;
    const Millis interval;
    std::mutex mutex;
    std::condition_variable idle_cv;
    Block handler;
    Clock::steady_time next_due;
    bool resumed = false;
    bool cancelled = false;
    bool missed = false;  // a tick fell due while suspended
    bool running = false;
    std::thread::id running_thread;
};

namespace {

void run_handler(const std::shared_ptr<Timer::State>& s, std::unique_lock<std::mutex>& lock);

// Queues the one tick that is outstanding at a time; each tick queues its successor. Ticks go on
// while the timer is suspended and end when it is cancelled or its state is gone.
void schedule_tick(const std::shared_ptr<Timer::State>& s) {
    // Caller holds s->mutex.
    auto delay = s->queue.queue_clock().remaining(s->next_due);
    // A queued tick must not keep the state alive, or a long interval would hold it long after the
    // Timer has gone.
    std::weak_ptr<Timer::State> weak = s;
    s->queue.after(delay, [weak] {
        auto st = weak.lock();
        if (!st) return;
        std::unique_lock<std::mutex> lock(st->mutex);
        if (st->cancelled) return;
        auto now = st->queue.queue_clock().now();
        if (st->next_due > now) {  // woke early (clock moved back or a foreign loop); wait on
            schedule_tick(st);
            return;
        }
        while (st->next_due <= now) st->next_due += st->interval;
        // next_due now lies past the present, so ticks that were slept through merge into one:
        // with interval 10, due at 10 and now 35 it goes to 40 and the handler runs once. A tick
        // while suspended is noted in missed; one that meets a running handler is simply skipped.
        if (!st->resumed || st->running) {
            st->missed = st->missed || !st->resumed;
        } else {
            run_handler(st, lock);
            if (st->cancelled) return;
        }
        // next_due moved on before the handler ran, so the handler's own time does not shift the
        // rhythm. If it ran past next_due, the remaining delay is 0 and the next tick follows at
        // once.
        schedule_tick(st);
    });
}

// Called with the lock held and returns with it held, but lets go of it while the handler runs.
// Callers must therefore look at cancelled again afterwards.
void run_handler(const std::shared_ptr<Timer::State>& s, std::unique_lock<std::mutex>& lock) {
    // Runs a copy, so a handler that calls set_handler or cancel does not destroy the function it
    // is running in.
    Block handler = s->handler;
    if (!handler) return;
    s->running = true;
    s->running_thread = std::this_thread::get_id();
    lock.unlock();
    handler();
    handler = nullptr;
    lock.lock();
    s->running = false;
    s->running_thread = std::thread::id();
    s->idle_cv.notify_all();
}

} // namespace

// Starts suspended, though its ticks already run. An interval of zero or less becomes 1 ms, since
// the loop that moves next_due on would otherwise never end.
Timer::Timer(Queue& queue, Millis interval)
    : state_(std::make_shared<State>(queue, interval.count() > 0 ? interval : Millis(1))) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    schedule_tick(state_);
}

Timer::~Timer() { cancel(); }

void Timer::set_handler(Block handler) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->cancelled) state_->handler = std::move(handler);
}

void Timer::resume() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->resumed || state_->cancelled) return;
    state_->resumed = true;
    // However many ticks fell due while suspended, the handler runs once for them. It goes through
    // the queue, so it does not run inside resume.
    if (state_->missed) {
        state_->missed = false;
        std::weak_ptr<State> weak = state_;
        state_->queue.async([weak] {
            auto st = weak.lock();
            if (!st) return;
            std::unique_lock<std::mutex> l(st->mutex);
            if (st->cancelled || !st->resumed || st->running) return;
            run_handler(st, l);
        });
    }
}

// Does not wait for a handler that is already running.
void Timer::suspend() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->resumed = false;
}

bool Timer::is_resumed() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->resumed;
}

// Once it returns, the handler neither runs nor will run again, unless the call came from the
// handler itself. Since it may wait for the handler, the caller must not hold a lock the handler
// needs.
void Timer::cancel() {
    Block old;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        // Set before the wait, so that no tick starts the handler again while the lock is let go.
        state_->cancelled = true;
        if (state_->running && state_->running_thread != std::this_thread::get_id()) {
            state_->idle_cv.wait(lock, [this] { return !state_->running; });
        }
        // Moved into old, which outlives the lock, so destructors of captured objects run without
        // the mutex and may use the timer.
        old = std::move(state_->handler);
        state_->handler = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Semaphore

void Semaphore::signal() {
    // Notified under the lock: a waiter that takes the count may destroy the
    // semaphore as soon as it returns, which it cannot do before the lock is
    // let go, so nothing here touches the semaphore after that.
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

// Measured on the process clock, so under a VirtualClock it times out only when that clock is
// moved. With a timeout of 0 it still takes a count that is available.
bool Semaphore::wait_for(Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!clock().wait_until(lock, cv_, clock().now() + timeout, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

struct SerialQueue::State {
    std::mutex mutex;
    std::deque<Block> blocks;
    bool running = false;
};

namespace {
// Starts a drainer only if none is running; otherwise the running one picks the block up. The
// drainer holds the state itself, so blocks already queued still run after the SerialQueue has
// gone.
void pushSerial(const std::shared_ptr<SerialQueue::State>& state, Block block) {
    {
        std::lock_guard lock(state->mutex);
        state->blocks.push_back(std::move(block));
        if (state->running) return;
        state->running = true;
    }
    // One drainer at a time keeps the order.
    global_queue(Priority::background).async([state] {
        for (;;) {
            Block next;
            {
                std::lock_guard lock(state->mutex);
                if (state->blocks.empty()) {
                    // Cleared under the same lock that found the list empty. A push either comes
                    // earlier and is seen here, or later and starts a new drainer, so no block is
                    // left behind.
                    state->running = false;
                    return;
                }
                next = std::move(state->blocks.front());
                state->blocks.pop_front();
            }
            // Runs without the lock, so a block may queue more on the same queue.
            next();
        }
    });
}
} // namespace

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

void SerialQueue::async(Block block) { pushSerial(state_, std::move(block)); }

// The block joins the queue when its delay ends, not when after is called, so blocks queued in the
// meantime run before it.
void SerialQueue::after(Millis delay, Block block) {
    global_queue(Priority::background)
        .after(delay, [state = state_, block = std::move(block)]() mutable { pushSerial(state, std::move(block)); });
}

} // namespace orbisk::dispatch
