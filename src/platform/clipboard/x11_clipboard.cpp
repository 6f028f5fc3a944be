/*
 * Reads, captures and takes over the X11 selections through one connection driven by one worker
 * thread. A call on X11Clipboard finds or starts a Worker, queues a closure and blocks on a
 * future; the worker's loop runs closures between rounds of X events. An operation that has to
 * wait pumps events itself, so other clients' requests are served meanwhile, and the event
 * handlers leave counters, flags and queued notifications for it to test. After a lost connection
 * waiting callers get an error, and the next call starts a new worker whose counters begin above
 * the old ones.
 */
#include "platform/clipboard/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "platform/keyboard/x11_display.hpp"
#include "runtime/thread_name.hpp"

namespace parlix::platform::clipboard {
namespace {

constexpr std::string_view kTarget = "parlix_lib::platform::clipboard";

using Clock = std::chrono::steady_clock;

// An owner that sends nothing for this long is not answering (as long as X toolkits wait for
// a selection owner; a loaded machine makes even a healthy owner take a while).
constexpr std::chrono::milliseconds kAnswerTimeout{3000};
// A requestor that takes no chunk of an incremental transfer for this long has gone away.
constexpr std::chrono::milliseconds kTransferTimeout{5000};
// Data above this size is served incrementally (INCR), in chunks of this size: far below any
// server's request limit.
constexpr std::size_t kIncrChunk = 256 * 1024;

// Bytes per item in Xlib's client-side layout, not on the wire: format 32 items are C longs, 8
// bytes each on 64-bit Linux. Byte sizes are divided by this to get the item counts
// XChangeProperty takes, so 24 bytes of format 32 are 3 items there.
std::size_t unit_size(int format) {
  switch (format) {
    case 16:
      return sizeof(short);
    case 32:
      return sizeof(long);
    default:
      return 1;
  }
}

struct XFree_ {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

// A property's value as read, with Xlib's item layout kept.
struct Property {
  Atom type = None;
  int format = 8;
  std::string data;
};

// The one connection and thread that own our side of the selections. Everything here runs on
// that thread; other threads reach it through `run`.
class Worker {
 public:
  using Task = std::function<void()>;

  static std::expected<std::shared_ptr<Worker>, std::string> start(std::int64_t counter_base) {
    auto worker = std::shared_ptr<Worker>(new Worker(counter_base));
    // The connection is opened on the caller's thread, before the worker thread exists, so the two
    // do not use it at once. If this fails, the destructor releases whatever was already opened.
    if (auto opened = worker->open(); !opened) return std::unexpected(opened.error());
    // The thread gets a raw pointer: a shared one would keep the worker alive from its own loop,
    // and the destructor that stops the loop would not run.
    worker->thread_ = runtime::spawn_thread("x11-clipboard", [w = worker.get()] { w->loop(); });
    return worker;
  }

  ~Worker() {
    // The flag is set before the wake-up, so that the loop sees it at once instead of after its
    // poll times out. The join comes before the display and the descriptor are closed, because the
    // loop uses both.
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    // A worker whose thread never ran still holds its display.
    close_display();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // Either the connection was lost or the loop has left; in both cases a new worker is needed.
  bool dead() const { return dead_.load() || ended_.load(); }
  // The counters' highest value, so that a new connection goes on above it.
  std::int64_t counter_ceiling() const {
    return std::max(counters_[0].load(), counters_[1].load());
  }

  // Runs `task` on the worker thread and waits for its result.
  template <class R>
  std::expected<R, std::string> run(std::function<std::expected<R, std::string>()> task) {
    // std::function needs a copyable closure and a promise can only be moved, hence the shared
    // pointer.
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(tasks_mutex_);
      // Tested under the queue's lock. The loop sets ended_ before it drains the queue for the
      // last time, so a task is either refused here or answered by that drain; no caller is left
      // waiting.
      if (dead()) return std::unexpected(lost_text());
      tasks_.push_back([promise, task = std::move(task), this] {
        // The connection may have gone between queueing and running, so this is tested again
        // before the task touches the display.
        if (dead_ || !display_) {
          promise->set_value(std::unexpected(lost_text()));
          return;
        }
        promise->set_value(task());
      });
    }
    wake();
    // Waits without a limit of its own, so it must not be called on the worker thread, which would
    // wait for itself.
    return future.get();
  }

  // ---- Operations; worker thread only. ----

  std::expected<std::int64_t, std::string> change_count(Selection selection) {
    // The round trip brings in the owner changes the server reported before it, so the count is up
    // to date when it is read.
    sync_and_dispatch();
    if (dead_) return std::unexpected(lost_text());
    return counters_[index(selection)].load();
  }

  std::expected<std::optional<std::uint64_t>, std::string> owner(Selection selection) {
    const Window window = XGetSelectionOwner(display(), atom(selection));
    if (dead_) return std::unexpected(lost_text());
    if (window == None) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{window};
  }

  std::expected<std::optional<std::string>, std::string> read_text(Selection selection) {
    const Window owner_window = XGetSelectionOwner(display(), atom(selection));
    if (dead_) return std::unexpected(lost_text());
    if (owner_window == None) return std::optional<std::string>{};
    // Our own selection is answered from memory, with no conversion through the server.
    if (owner_window == window_ && owned_[index(selection)]) {
      return text_of(*owned_[index(selection)]->contents);
    }
    // The list of targets and the text each get their own time limit, so a slow owner can take up
    // to about twice kAnswerTimeout.
    auto targets = offered_targets(selection, Clock::now() + kAnswerTimeout);
    if (!targets) return std::unexpected(targets.error());
    const auto chosen = text_target(*targets);
    if (!chosen) return std::optional<std::string>{};
    auto value = convert(selection, *chosen, Clock::now() + kAnswerTimeout, SIZE_MAX);
    if (!value) return std::unexpected(value.error());
    // The outer value tells failure, the inner one refusal. The text target came from the owner's
    // list or from the fallback for owners without one, so a refusal is reported as an error and
    // not as "no text".
    if (!*value) {
      return std::unexpected(
          fmt::format("the owner refused to give its text ({})", atom_name(*chosen)));
    }
    return decode_text(*chosen, (*value)->data);
  }

  std::expected<Captured, std::string> capture(Selection selection, const CaptureLimits& limits) {
    const Window owner_window = XGetSelectionOwner(display(), atom(selection));
    if (dead_) return std::unexpected(lost_text());
    if (owner_window == None) return Captured{};
    if (owner_window == window_ && owned_[index(selection)]) {
      const auto& contents = *owned_[index(selection)]->contents;
      return Captured{text_of(contents), contents, true};
    }
    // The deadline bounds the whole capture, and kAnswerTimeout bounds each target within it. With
    // a limit of 10 s, a target asked for at 8 s gets 2 s and not 3.
    const auto deadline = Clock::now() + limits.max_time;
    auto targets = offered_targets(selection, std::min(deadline, Clock::now() + kAnswerTimeout));
    if (!targets) return std::unexpected(targets.error());
    const auto text_atom = text_target(*targets);

    Captured captured;
    // Shared by all targets: what one takes is gone for those after it.
    std::size_t budget = limits.max_bytes;
    bool stalled = false;
    for (Atom target : *targets) {
      // These are requests to the owner and not data, and some have effects: converting DELETE
      // asks the owner to delete the selection.
      if (is_meta_target(target)) continue;
      const bool is_text = text_atom && target == *text_atom;
      // An owner that stopped answering one target is asked only for its text again.
      if (stalled && !is_text) continue;
      if (Clock::now() >= deadline) {
        // Missing text fails the capture, while any other missing target only makes it not whole.
        if (is_text) return std::unexpected(std::string("the owner did not answer in time"));
        captured.whole = false;
        continue;
      }
      auto value =
          convert(selection, target, std::min(deadline, Clock::now() + kAnswerTimeout), budget);
      if (!value) {
        if (value.error() == kTooLarge) {
          if (is_text) {
            return std::unexpected(std::string("the text is larger than the capture limit"));
          }
          // The loop goes on, since a later, smaller target may still fit: with 4 MiB left, a 5
          // MiB image is passed over and a 1 MiB one after it is taken.
          captured.whole = false;
          continue;
        }
        if (is_text) return std::unexpected(value.error());
        captured.whole = false;
        // Without this, a hanging owner with twenty targets could cost a full time-out for each of
        // them.
        stalled = true;
        continue;
      }
      if (!*value) {
        if (is_text) {
          return std::unexpected(
              fmt::format("the owner refused to give its text ({})", atom_name(target)));
        }
        // Offered but not given: the owner cannot serve it either, nothing is lost.
        continue;
      }
      budget -= std::min(budget, (*value)->data.size());
      // Must come before the next statement, which moves the data away.
      if (is_text) captured.text = decode_text(target, (*value)->data);
      // The type is the one the owner answered with, which may differ from the target's name.
      captured.contents.flavors.push_back(Flavor{atom_name(target), atom_name((*value)->type),
                                                 (*value)->format, std::move((*value)->data)});
    }
    if (text_atom && !captured.text) {
      return std::unexpected(std::string("the owner did not answer in time"));
    }
    return captured;
  }

  std::expected<std::int64_t, std::string> write(Selection selection, Contents contents) {
    auto& slot = owned_[index(selection)];
    const Atom sel = atom(selection);
    if (contents.flavors.empty()) {
      // Gives up only what is still ours, so that a client that took over in the meantime keeps
      // its selection.
      if (XGetSelectionOwner(display(), sel) == window_) {
        const Time time = server_time();
        expect_own_change_ = OwnChange{sel, None, time, false};
        XSetSelectionOwner(display(), sel, None, time);
        slot.reset();
        wait_for_own_change();
      }
      return change_count(selection);
    }
    // A real server time and not CurrentTime: it is what TIMESTAMP requests are answered with, and
    // what later SelectionClear events are compared to.
    const Time time = server_time();
    if (dead_) return std::unexpected(lost_text());
    expect_own_change_ = OwnChange{sel, window_, time, false};
    XSetSelectionOwner(display(), sel, window_, time);
    // The server ignores a request older than the selection's last change and reports no error, so
    // the owner is asked for again.
    if (XGetSelectionOwner(display(), sel) != window_) {
      expect_own_change_.reset();
      return std::unexpected(std::string("the selection could not be taken"));
    }
    // Stored before the events are pumped, because another client may ask for the data while we
    // wait. Replacing the old contents does not disturb transfers that still share them.
    slot = Owned{std::make_shared<const Contents>(std::move(contents)), time};
    // Only after our own notification has been dispatched does the counter include this change, so
    // that the caller can tell later changes from its own.
    if (!wait_for_own_change()) {
      return std::unexpected(std::string("the change of owner was not reported"));
    }
    return counters_[index(selection)].load();
  }

 private:
  struct Owned {
    // Shared with the incremental transfers under way, which go on after a new write.
    std::shared_ptr<const Contents> contents;
    // Server time at which we took the selection.
    Time since = CurrentTime;
  };
  // An incremental transfer of ours under way.
  struct Outgoing {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    int format = 8;
    std::shared_ptr<const Contents> contents;
    // Points into a flavor of `contents`; the shared pointer beside it keeps the string alive.
    const std::string* data = nullptr;
    std::size_t offset = 0;
    Clock::time_point last_activity;
  };
  // The change of owner that a write is waiting for; dispatch sets `seen` when a notification
  // matches the other fields.
  struct OwnChange {
    Atom selection = None;
    Window owner = None;
    Time time = CurrentTime;
    bool seen = false;
  };

  // Doubles as a marker: capture compares errors with it to tell an oversized target from a failed
  // one.
  static constexpr std::string_view kTooLarge = "larger than the capture limit";

  explicit Worker(std::int64_t counter_base) {
    counters_[0].store(counter_base);
    counters_[1].store(counter_base);
  }

  static std::size_t index(Selection selection) {
    return selection == Selection::Clipboard ? 0 : 1;
  }
  static std::string lost_text() { return "the connection to the X server was lost"; }

  Display* display() const { return display_.get(); }

  std::expected<void, std::string> open() {
    // The flag goes in by address, and the code here tests it after Xlib calls, because their
    // results mean nothing once the connection is gone.
    display_ = keyboard::open_display(&dead_);
    if (!display_) {
      return std::unexpected(fmt::format("cannot open X display \"{}\"", keyboard::display_name()));
    }
    int error_base = 0;
    // Extension events are numbered from a base that the server gives at run time; dispatch adds
    // the event's offset to it.
    if (!XFixesQueryExtension(display(), &xfixes_event_, &error_base)) {
      return std::unexpected(std::string("the X server has no XFixes extension"));
    }
    int major = 5, minor = 0;
    // XFixes requires the version exchange before its other requests.
    XFixesQueryVersion(display(), &major, &minor);
    clipboard_ = XInternAtom(display(), "CLIPBOARD", False);
    targets_ = XInternAtom(display(), "TARGETS", False);
    incr_ = XInternAtom(display(), "INCR", False);
    timestamp_ = XInternAtom(display(), "TIMESTAMP", False);
    multiple_ = XInternAtom(display(), "MULTIPLE", False);
    utf8_ = XInternAtom(display(), "UTF8_STRING", False);
    text_plain_utf8_ = XInternAtom(display(), "text/plain;charset=utf-8", False);
    transfer_property_ = XInternAtom(display(), "PARLIX_SELECTION", False);
    time_property_ = XInternAtom(display(), "PARLIX_TIME", False);
    for (const char* name : {"SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"}) {
      meta_targets_.push_back(XInternAtom(display(), name, False));
    }

    // The window is not mapped. It identifies us as an owner and receives properties;
    // PropertyChangeMask is needed both for server_time and for noticing incoming chunks.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PropertyChangeMask;
    window_ =
        XCreateWindow(display(), DefaultRootWindow(display()), -10, -10, 1, 1, 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    // A new owner, a destroyed owner window and a closed client are reported separately; without
    // the last two, an owner that exits would leave the counter unmoved.
    const unsigned long mask = XFixesSetSelectionOwnerNotifyMask |
                               XFixesSelectionWindowDestroyNotifyMask |
                               XFixesSelectionClientCloseNotifyMask;
    XFixesSelectSelectionInput(display(), DefaultRootWindow(display()), clipboard_, mask);
    XFixesSelectSelectionInput(display(), DefaultRootWindow(display()), XA_PRIMARY, mask);
    // Forces a round trip, so that a connection lost during the setup shows here and not on the
    // worker thread.
    XSync(display(), False);
    if (dead_) return std::unexpected(lost_text());

    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return std::unexpected(std::string("no wake-up descriptor"));
    return {};
  }

  void wake() {
    if (wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      // Several wake-ups before the loop reads add up to one, which is enough because run_tasks
      // empties the whole queue.
      [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    }
  }

  void loop() {
    while (!stop_.load() && !dead_) {
      // Tasks and events are handled before the poll: events that Xlib has already read into its
      // own queue would not make the socket readable.
      run_tasks();
      dispatch_pending();
      expire_transfers();
      if (dead_) break;
      std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display()), POLLIN, 0},
                                pollfd{wake_fd_, POLLIN, 0}};
      // The shorter wait during transfers lets expire_transfers notice a silent requestor soon
      // after its limit.
      const int timeout = outgoing_.empty() ? 1000 : 250;
      ::poll(fds.data(), fds.size(), timeout);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
      }
    }
    // Closed on this thread, the one that saw the connection go: Xlib may hold its lock here.
    close_display();
    // Must come before the last run_tasks, so that run() refuses tasks that would arrive after it.
    ended_.store(true);
    // Whoever still waits gets the lost-connection answer.
    run_tasks();
  }

  void close_display() {
    if (!display_) return;
    // A lost connection is handed over instead of being closed in the normal way. On a live one,
    // destroying the window also ends any ownership we still have.
    if (dead_) {
      keyboard::abandon_display(std::move(display_));
      return;
    }
    if (window_ != None) XDestroyWindow(display_.get(), window_);
    display_.reset();
  }

  void run_tasks() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(tasks_mutex_);
        if (tasks_.empty()) return;
        // Taken out under the lock but run without it, so that other threads can queue more while
        // a long task waits for an owner.
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  void dispatch_pending() {
    // XNextEvent blocks on an empty queue, so XPending is asked first. The flag is read again each
    // round because handling an event may bring the loss to light.
    while (!dead_ && XPending(display()) > 0) {
      XEvent event;
      XNextEvent(display(), &event);
      dispatch(event);
    }
  }

  void sync_and_dispatch() {
    XSync(display(), False);
    dispatch_pending();
  }

  // Waits for events until `done` holds or `deadline` passes, serving requests meanwhile, so
  // that reading a selection this process owns cannot deadlock.
  template <class Done>
  bool pump_until(Done done, Clock::time_point deadline) {
    XFlush(display());
    for (;;) {
      // Events first, then the condition, then the loss and the deadline: an answer that is
      // already there counts even when time has just run out.
      dispatch_pending();
      if (done()) return true;
      if (dead_) return false;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      pollfd fd{ConnectionNumber(display()), POLLIN, 0};
      // The count is cut to whole milliseconds, so 1 is added below: 0.4 ms left gives a wait of 1
      // ms, not 0, which would spin. The cap of 250 ms has the state looked at regularly.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      ::poll(&fd, 1, static_cast<int>(std::clamp<long>(left.count() + 1, 1, 250)));
    }
  }

  bool wait_for_own_change() {
    const bool seen = pump_until([&] { return expect_own_change_ && expect_own_change_->seen; },
                                 Clock::now() + kAnswerTimeout);
    // Cleared on a time-out too, so that a late notification is not matched to this write.
    expect_own_change_.reset();
    return seen;
  }

  // The server's time now, from a property change of our own window.
  Time server_time() {
    ++time_requests_;
    const auto wanted = time_requests_;
    // Appending no items leaves the property as it is, yet the server still sends a PropertyNotify
    // stamped with its time. Answers are counted against requests: the third request waits until
    // three have come, so a late answer to the second does not end it.
    XChangeProperty(display(), window_, time_property_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    pump_until([&] { return time_answers_ >= wanted; }, Clock::now() + kAnswerTimeout);
    return last_time_ != CurrentTime ? last_time_ : CurrentTime;
  }

  void dispatch(XEvent& event) {
    // The extension's event number is known only at run time, so it cannot be a case of the
    // switch.
    if (event.type == xfixes_event_ + XFixesSelectionNotify) {
      const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
      const std::size_t i = notify.selection == clipboard_ ? 0 : 1;
      if (notify.selection == clipboard_ || notify.selection == XA_PRIMARY) {
        // Changes we made ourselves count as well; write relies on that for the value it returns.
        counters_[i].fetch_add(1);
      }
      // Selection, owner and time all have to match, so a change by another client does not end
      // the wait. With CurrentTime the server puts in its own time, and there is then no stamp to
      // compare.
      if (expect_own_change_ && expect_own_change_->selection == notify.selection &&
          notify.subtype == XFixesSetSelectionOwnerNotify &&
          notify.owner == expect_own_change_->owner &&
          (expect_own_change_->time == CurrentTime ||
           notify.selection_timestamp == expect_own_change_->time)) {
        expect_own_change_->seen = true;
      }
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear: {
        const auto& clear = event.xselectionclear;
        if (clear.selection != clipboard_ && clear.selection != XA_PRIMARY) break;
        const std::size_t i = clear.selection == clipboard_ ? 0 : 1;
        // A clear older than our ownership belongs to an earlier one. If we lost the selection at
        // 500 and took it again at 520, the clear stamped 500 must not drop the new contents.
        if (owned_[i] && (clear.time == CurrentTime || owned_[i]->since == CurrentTime ||
                          clear.time >= owned_[i]->since)) {
          owned_[i].reset();
        }
        break;
      }
      case SelectionNotify:
        // Kept for convert, which picks out the one that answers its request.
        notifications_.push_back(event.xselection);
        break;
      case PropertyNotify:
        on_property(event.xproperty);
        break;
      default:
        break;
    }
  }

  void on_property(const XPropertyEvent& event) {
    if (event.window == window_) {
      if (event.atom == time_property_) {
        last_time_ = event.time;
        ++time_answers_;
      } else if (event.atom == transfer_property_ && event.state == PropertyNewValue) {
        ++transfer_values_;
      }
      return;
    }
    // The requestor deletes the property once it has taken a chunk, and that asks for the next
    // one.
    if (event.state != PropertyDelete) return;
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != event.window || it->property != event.atom) continue;
      const std::size_t unit = unit_size(it->format);
      const std::size_t left = it->data->size() - it->offset;
      // Rounded down to whole items. A text of 600000 bytes goes out as 262144, 262144 and 75712
      // bytes, and then an empty chunk that marks the end.
      const std::size_t size = std::min(left, kIncrChunk / unit * unit);
      XChangeProperty(display(), it->requestor, it->property, it->type, it->format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                      static_cast<int>(size / unit));
      it->offset += size;
      it->last_activity = Clock::now();
      // The empty chunk that ends the transfer has just been written.
      if (size == 0) {
        XSelectInput(display(), it->requestor, NoEventMask);
        // The iterator is invalid after this; the return below leaves the loop before it is used
        // again.
        outgoing_.erase(it);
      }
      XFlush(display());
      return;
    }
  }

  void expire_transfers() {
    const auto now = Clock::now();
    // Dropping a transfer also releases its share of the contents, which may be large and already
    // replaced by a newer write.
    std::erase_if(outgoing_, [&](const Outgoing& transfer) {
      if (now - transfer.last_activity < kTransferTimeout) return false;
      PARLIX_LOG_DEBUG(kTarget, "clipboard transfer to window {:#x} abandoned", transfer.requestor);
      XSelectInput(display(), transfer.requestor, NoEventMask);
      return true;
    });
  }

  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.display = request.display;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.time = request.time;
    // Obsolete clients name no property: the target is then the property.
    const Atom property = request.property != None ? request.property : request.target;
    // None means refused. It is replaced only after the data has been written or its transfer
    // begun, so each request gets an answer, whatever its target.
    answer.property = None;

    const std::size_t i = request.selection == clipboard_ ? 0 : 1;
    const bool ours = (request.selection == clipboard_ || request.selection == XA_PRIMARY) &&
                      owned_[i] && request.owner == window_;
    if (ours) {
      const auto& contents = owned_[i]->contents;
      if (request.target == targets_) {
        // An array of longs, as Xlib expects for format 32, even though an atom takes 32 bits on
        // the wire.
        std::vector<long> atoms = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
        for (const auto& flavor : contents->flavors) {
          atoms.push_back(static_cast<long>(intern(flavor.target)));
        }
        XChangeProperty(display(), request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()),
                        static_cast<int>(atoms.size()));
        answer.property = property;
      } else if (request.target == timestamp_) {
        const long since = static_cast<long>(owned_[i]->since);
        XChangeProperty(display(), request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&since), 1);
        answer.property = property;
      } else {
        // Flavors are kept by name and not by atom, so the requested atom is turned into its name;
        // the first flavor with that name is served.
        const std::string name = atom_name(request.target);
        for (const auto& flavor : contents->flavors) {
          if (flavor.target != name) continue;
          send_value(request.requestor, property, contents, flavor);
          answer.property = property;
          break;
        }
      }
    }
    // Sent after the property was written, so the requestor finds the data when the notification
    // arrives. With an empty event mask, it goes to the client that created the window.
    XSendEvent(display(), request.requestor, False, NoEventMask,
               reinterpret_cast<XEvent*>(&answer));
    XFlush(display());
  }

  void send_value(Window requestor, Atom property, const std::shared_ptr<const Contents>& contents,
                  const Flavor& flavor) {
    const Atom type = intern(flavor.type);
    const std::size_t unit = unit_size(flavor.format);
    // Data of exactly 262144 bytes still goes in one piece; one byte more starts an incremental
    // transfer.
    if (flavor.data.size() <= kIncrChunk) {
      XChangeProperty(display(), requestor, property, type, flavor.format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(flavor.data.data()),
                      static_cast<int>(flavor.data.size() / unit));
      return;
    }
    // Large data goes in chunks: each is written when the requestor deleted the one before.
    XSelectInput(display(), requestor, PropertyChangeMask);
    // The INCR property carries the size in bytes, not the data; the first chunk follows when the
    // requestor deletes it.
    const long size = static_cast<long>(flavor.data.size());
    XChangeProperty(display(), requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    // A repeated request for the same window and property replaces the older transfer; otherwise
    // on_property would find the old one first and continue it.
    std::erase_if(outgoing_, [&](const Outgoing& transfer) {
      return transfer.requestor == requestor && transfer.property == property;
    });
    outgoing_.push_back(Outgoing{requestor, property, type, flavor.format, contents, &flavor.data,
                                 0, Clock::now()});
  }

  // Asks the owner for one target. nullopt: refused. `max_bytes` bounds what is taken.
  std::expected<std::optional<Property>, std::string> convert(Selection selection, Atom target,
                                                              Clock::time_point deadline,
                                                              std::size_t max_bytes) {
    const Atom sel = atom(selection);
    // Remains of an earlier conversion that timed out, its property and its notifications, must
    // not be taken for this answer.
    XDeleteProperty(display(), window_, transfer_property_);
    notifications_.clear();
    XConvertSelection(display(), sel, target, transfer_property_, window_, CurrentTime);
    std::optional<XSelectionEvent> notify;
    const bool answered = pump_until(
        [&] {
          for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
            // A late answer to another target, one given up before, is passed over.
            if (it->selection == sel && it->target == target) {
              notify = *it;
              notifications_.erase(it);
              return true;
            }
          }
          return false;
        },
        deadline);
    if (dead_) return std::unexpected(lost_text());
    if (!answered) return std::unexpected(std::string("the owner did not answer in time"));
    if (notify->property == None) return std::optional<Property>{};

    // The read deletes the property. For an incremental transfer, that deletion tells the owner to
    // send its first chunk.
    auto first = read_property(true);
    if (!first) return std::optional<Property>{};
    if (first->type != incr_) {
      if (first->data.size() > max_bytes) return std::unexpected(std::string(kTooLarge));
      return std::optional<Property>{std::move(*first)};
    }

    // Incremental: every new value of the property is the next chunk, the empty one the last.
    long announced = 0;
    if (first->data.size() >= sizeof(long))
      std::memcpy(&announced, first->data.data(), sizeof(long));
    // Stops before anything is transferred when the announced size is already too large. The
    // announcement is only a lower bound, so the total is checked again after each chunk.
    if (announced > 0 && static_cast<std::size_t>(announced) > max_bytes) {
      return std::unexpected(std::string(kTooLarge));
    }
    Property whole;
    // The INCR value itself came before the answer: chunks are the values after it.
    auto seen = transfer_values_;
    for (;;) {
      // Each chunk gets a fresh answer time, but the caller's deadline still bounds the whole
      // transfer.
      const auto chunk_deadline = std::min(deadline, Clock::now() + kAnswerTimeout);
      if (!pump_until([&] { return transfer_values_ > seen; }, chunk_deadline)) {
        if (dead_) return std::unexpected(lost_text());
        return std::unexpected(std::string("the owner did not answer in time"));
      }
      // Noted before the read, since deleting the property lets the owner write the next chunk,
      // which has to count as new.
      seen = transfer_values_;
      auto chunk = read_property(true);
      if (!chunk) return std::unexpected(std::string("an incremental transfer broke off"));
      // Leaves before type and format are copied, so they stay those of the last chunk that held
      // data.
      if (chunk->data.empty()) break;
      whole.type = chunk->type;
      whole.format = chunk->format;
      whole.data += chunk->data;
      if (whole.data.size() > max_bytes) return std::unexpected(std::string(kTooLarge));
    }
    return std::optional<Property>{std::move(whole)};
  }

  // The transfer property of our window, deleted as it is read.
  std::optional<Property> read_property(bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    // Asks for the whole value in one read; the server deletes a property only when the read
    // leaves nothing of it behind.
    const int status = XGetWindowProperty(display(), window_, transfer_property_, 0, LONG_MAX / 4,
                                          remove ? True : False, AnyPropertyType, &type, &format,
                                          &items, &after, &raw);
    // Takes over Xlib's buffer before the checks, so that it is freed on each way out.
    std::unique_ptr<unsigned char, XFree_> owned(raw);
    // Type None means that the property does not exist.
    if (status != Success || type == None) return std::nullopt;
    Property property;
    property.type = type;
    property.format = format;
    if (raw != nullptr) {
      property.data.assign(reinterpret_cast<const char*>(raw), items * unit_size(format));
    }
    return property;
  }

  // The owner's TARGETS; an owner that does not answer TARGETS is asked for UTF8_STRING and
  // STRING directly.
  std::expected<std::vector<Atom>, std::string> offered_targets(Selection selection,
                                                                Clock::time_point deadline) {
    auto value = convert(selection, targets_, deadline, SIZE_MAX);
    if (!value) return std::unexpected(value.error());
    // A refusal or a list in another format leads to the two plain text targets, which convert may
    // then find refused as well.
    if (!*value || (*value)->format != 32) return std::vector<Atom>{utf8_, XA_STRING};
    std::vector<Atom> atoms;
    const auto& data = (*value)->data;
    for (std::size_t at = 0; at + sizeof(long) <= data.size(); at += sizeof(long)) {
      long item = 0;
      std::memcpy(&item, data.data() + at, sizeof(long));
      const Atom a = static_cast<Atom>(item);
      // Duplicates are dropped so that capture does not fetch a target twice; the owner's order is
      // kept.
      if (a != None && std::find(atoms.begin(), atoms.end(), a) == atoms.end()) atoms.push_back(a);
    }
    return atoms;
  }

  std::optional<Atom> text_target(const std::vector<Atom>& targets) const {
    // The same preference as in text_of, so a text read from another owner and one taken from our
    // own contents are chosen alike.
    for (Atom wanted : {utf8_, text_plain_utf8_, static_cast<Atom>(XA_STRING)}) {
      if (std::find(targets.begin(), targets.end(), wanted) != targets.end()) return wanted;
    }
    return std::nullopt;
  }

  std::string decode_text(Atom target, const std::string& data) const {
    return target == XA_STRING ? latin1_to_utf8(data) : data;
  }

  bool is_meta_target(Atom target) const {
    return target == targets_ || target == timestamp_ || target == multiple_ ||
           std::find(meta_targets_.begin(), meta_targets_.end(), target) != meta_targets_.end();
  }

  Atom atom(Selection selection) const {
    return selection == Selection::Clipboard ? clipboard_ : XA_PRIMARY;
  }

  Atom intern(const std::string& name) {
    // Interning takes a round trip to the server, and an atom keeps its value while the server
    // runs, so each name is asked for once per worker.
    if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
    const Atom a = XInternAtom(display(), name.c_str(), False);
    atoms_.emplace(name, a);
    return a;
  }

  std::string atom_name(Atom a) {
    // Searches the same cache by value, which is cheap for the few names it holds. A failed lookup
    // gives an empty name, which is not cached.
    for (const auto& [name, value] : atoms_) {
      if (value == a) return name;
    }
    char* raw = XGetAtomName(display(), a);
    std::string name = raw != nullptr ? raw : "";
    if (raw != nullptr) XFree(raw);
    if (!name.empty()) atoms_.emplace(name, a);
    return name;
  }

  keyboard::DisplayPtr display_;
  // These flags are atomic because callers' threads read them through dead() while the worker
  // runs.
  std::atomic<bool> dead_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  int wake_fd_ = -1;
  std::jthread thread_;

  std::mutex tasks_mutex_;
  std::deque<Task> tasks_;

  // Worker thread only from here on (the counters are read when a new worker takes over).
  Window window_ = None;
  int xfixes_event_ = 0;
  Atom clipboard_ = None, targets_ = None, incr_ = None, timestamp_ = None, multiple_ = None,
       utf8_ = None, text_plain_utf8_ = None, transfer_property_ = None, time_property_ = None;
  std::vector<Atom> meta_targets_;
  std::map<std::string, Atom> atoms_;
  // Indexed as by index(): 0 is CLIPBOARD, 1 is PRIMARY.
  std::array<std::atomic<std::int64_t>, 2> counters_{};
  std::array<std::optional<Owned>, 2> owned_;
  std::vector<Outgoing> outgoing_;
  std::deque<XSelectionEvent> notifications_;
  std::optional<OwnChange> expect_own_change_;
  // Counts new values of the transfer property; convert compares it with an earlier reading to see
  // whether a chunk has come.
  std::uint64_t transfer_values_ = 0;
  std::uint64_t time_requests_ = 0;
  std::uint64_t time_answers_ = 0;
  Time last_time_ = CurrentTime;
};

// Holds no X state itself: each operation becomes a closure that runs on the current worker, and a
// failed start is returned as that operation's error.
class X11Clipboard final : public SystemClipboard {
 public:
  std::expected<std::int64_t, std::string> change_count(Selection selection) override {
    return call<std::int64_t>([selection](Worker& w) -> std::expected<std::int64_t, std::string> {
      return w.change_count(selection);
    });
  }

  std::expected<std::optional<std::string>, std::string> read_text(Selection selection) override {
    return call<std::optional<std::string>>(
        [selection](Worker& w) { return w.read_text(selection); });
  }

  std::expected<Captured, std::string> capture(Selection selection,
                                               const CaptureLimits& limits) override {
    return call<Captured>([selection, limits](Worker& w) { return w.capture(selection, limits); });
  }

  std::expected<std::int64_t, std::string> write(Selection selection, Contents contents) override {
    // Shared so that copying the closure does not copy the data. The closure runs at most once, so
    // the contents can be moved out of it.
    auto shared = std::make_shared<Contents>(std::move(contents));
    return call<std::int64_t>(
        [selection, shared](Worker& w) { return w.write(selection, std::move(*shared)); });
  }

  std::expected<std::optional<std::uint64_t>, std::string> owner(Selection selection) override {
    return call<std::optional<std::uint64_t>>(
        [selection](Worker& w) { return w.owner(selection); });
  }

 private:
  template <class R, class F>
  std::expected<R, std::string> call(F f) {
    // This copy of the pointer keeps the worker alive until run returns, even if another caller
    // replaces it meanwhile, so the raw pointer in the closure stays valid.
    auto worker = current();
    if (!worker) return std::unexpected(worker.error());
    auto* w = worker->get();
    return (*worker)->template run<R>([w, f = std::move(f)]() mutable { return f(*w); });
  }

  // The running worker, started anew when there is none or its connection was lost (the
  // counters go on above the old ones, so the restart counts as a change).
  std::expected<std::shared_ptr<Worker>, std::string> current() {
    // Covers finding or starting a worker, not the operation itself; concurrent calls then line up
    // in the worker's queue.
    std::lock_guard lock(mutex_);
    if (worker_ && !worker_->dead()) return worker_;
    if (worker_) {
      // With old counters of 7 and 4, both selections go on from 8, a value that neither has
      // reported before.
      next_base_ = worker_->counter_ceiling() + 1;
      worker_.reset();
    }
    auto started = Worker::start(next_base_);
    // Leaves worker_ empty and the base unchanged, so the next call tries to start again.
    if (!started) return std::unexpected(started.error());
    worker_ = std::move(*started);
    return worker_;
  }

  std::mutex mutex_;
  std::shared_ptr<Worker> worker_;
  std::int64_t next_base_ = 1;
};

}  // namespace

std::shared_ptr<SystemClipboard> make_x11_clipboard() { return std::make_shared<X11Clipboard>(); }

}  // namespace parlix::platform::clipboard
