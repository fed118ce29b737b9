// libusb's transfer calls and event handling, answered by the fake bus.
// A transfer acts on the device at submission (a control transfer on its
// registers, in order with synchronous ones; a bulk-OUT transfer reaches its
// chip) and completes only inside event handling of its context, on the
// thread handling events, in submission order per endpoint. Bulk-IN
// transfers are filled from what the device sends, cut into packets of the
// endpoint's size: a transfer ends when full or at a short packet.

#include "sim/usb/fake.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using sim::usb::detail::Device;
using sim::usb::detail::Effect;
using sim::usb::detail::Fake;
using sim::usb::detail::InSink;
using sim::usb::detail::misuse;
using sim::usb::detail::Nanos;
using sim::usb::detail::TimePoint;
using sim::usb::detail::Transfer;

namespace sim::usb::detail {

void check_live(libusb_device_handle* h, char const* call);
bool end_default_ref();

namespace {

// Room in front of the libusb_transfer for the fake's bookkeeping; the
// transfer keeps its flexible array of iso packets at its end.
constexpr size_t kHeader = (sizeof(Transfer) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                           alignof(std::max_align_t);

}  // namespace

// The fake's Transfer sits at the start of the block and the caller's libusb_transfer follows
// kHeader bytes later. kHeader is the size rounded up to the strictest alignment: 200 bytes with
// an alignment of 16 would give (200 + 15) / 16 * 16 = 208.
libusb_transfer* Transfer::api() {
  return reinterpret_cast<libusb_transfer*>(reinterpret_cast<char*>(this) + kHeader);
}

// Inverse of api(): steps back over the header and checks the magic before anything else in it is
// used. The subtraction means nothing for a null pointer, so the entry points test for null before
// they come here.
Transfer* Transfer::of(libusb_transfer* t) {
  auto* x = reinterpret_cast<Transfer*>(reinterpret_cast<char*>(t) - kHeader);
  if (x->magic != kMagic) misuse("libusb transfer call", "not a transfer from libusb_alloc_transfer");
  return x;
}

namespace {

// Compares addresses, so it asks whether the installed clock is the steady clock instance itself.
// wait() chooses its way of sleeping by it.
bool steady_clock_installed() { return &quarnell::clock() == &quarnell::detail::steady_clock_instance(); }

// Called with the context's mutex held. The count, not the notification, is what a waiter tests,
// so a poke that lands between its snapshot and its wait is still seen.
void poke(libusb_context* c) {
  c->pokes += 1;
  c->wake.notify_all();
}

// `device` is the id to record; a completion names the device it was
// submitted to, since its handle may have been closed since.
Call transfer_call(char const* name, libusb_transfer* t, int device = -1) {
  Call c;
  c.name = name;
  c.transfer = address_of(t);
  c.endpoint = t->endpoint;
  c.type = t->type;
  // The log's length field has 16 bits, so a longer transfer is written as 65535 instead of
  // wrapping: 70000 would otherwise appear as 4464. For a control transfer the setup packet's
  // wLength replaces it below.
  c.length = uint16_t(std::min(t->length, 65535));
  c.timeout_ms = t->timeout;
  c.flags = t->flags;
  if (device >= 0) {
    c.device = device;
  } else if (t->dev_handle != nullptr && t->dev_handle->dev != nullptr) {
    c.device = t->dev_handle->dev->rec.id;
  }
  // The setup packet takes the first 8 bytes of the buffer, so a shorter or missing buffer is
  // logged without request fields. Its 16-bit fields are little-endian on the wire and are
  // converted for the log.
  if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL && t->buffer != nullptr && t->length >= 8) {
    libusb_control_setup const* s = libusb_control_transfer_get_setup(t);
    c.request_type = s->bmRequestType;
    c.request = s->bRequest;
    c.value = libusb_le16_to_cpu(s->wValue);
    c.index = libusb_le16_to_cpu(s->wIndex);
    c.length = libusb_le16_to_cpu(s->wLength);
  }
  return c;
}

// The bulk-IN sinks of one device and endpoint in a context that may take
// data now, oldest first, up to the first that cannot (held, not yet due).
std::vector<InSink*> open_sinks(libusb_context* c, Device& dev, uint8_t endpoint, TimePoint t) {
  std::vector<InSink*> sinks;
  for (Transfer* x = c->head; x != nullptr; x = x->next) {
    // These are passed over without ending the scan. A cancelled transfer takes no further data,
    // so what arrives goes to the next one in line.
    if (!x->is_in || x->device.get() != &dev || x->api()->endpoint != endpoint || x->cancelled) continue;
    // Stops instead of skipping: if a later transfer were filled while this one waits, the stream
    // would reach the caller out of order.
    if (((x->hold || x->never) && !x->released) || t < x->ready) break;
    sinks.push_back(&x->sink);
  }
  return sinks;
}

// Hands the chip's frames to the IN transfers this context has posted on
// 0x84; answers when the chip will have more (when it has a plan and a
// transfer waits for it).
std::optional<TimePoint> pull(libusb_context* c, Device& dev) {
  // Held through the whole exchange so that two threads cannot pull the same chip at once. The
  // context and device mutexes are held only around the two placing steps, not while the chip
  // runs.
  std::lock_guard pull_lock(dev.pull_mutex);
  int posted = 0;
  {
    std::lock_guard ctx_lock(c->mutex);
    std::lock_guard dev_lock(dev.mutex);
    // A device marked as fed, or a halted endpoint, is not pulled, and gives the event loop no due
    // time to wake for.
    if (dev.fed || dev.halted.count(0x84) != 0) return std::nullopt;
    const auto sinks = open_sinks(c, dev, 0x84, now());
    place(dev, 0x84, sinks);
    // Counted after the first placing, so sinks that data already waiting has finished do not
    // count as room for new frames.
    for (InSink* s : sinks) posted += s->done ? 0 : 1;
  }
  pull_chip(dev, posted);
  {
    // The sinks are gathered afresh, because the list was unlocked while the chip ran and the
    // earlier pointers may belong to transfers that have since completed or been cancelled.
    std::lock_guard ctx_lock(c->mutex);
    std::lock_guard dev_lock(dev.mutex);
    place(dev, 0x84, open_sinks(c, dev, 0x84, now()));
  }
  // With no open sink, waking at the chip's next due time would gain nothing, so no time is given.
  if (posted == 0 || dev.gone.load()) return std::nullopt;
  return dev.chip->next_in_due();
}

// Takes the transfers that complete in this pass off the context's list,
// oldest first, and notes in `wake` when the next one is due.
std::vector<Transfer*> collect(libusb_context* c, TimePoint& wake) {
  std::vector<Transfer*> done;
  std::lock_guard ctx_lock(c->mutex);
  // One reading of the clock serves the whole pass, so all transfers are judged against the same
  // instant.
  const TimePoint t = now();
  std::vector<std::pair<Device*, uint8_t>> blocked;  // IN endpoints whose order holds later transfers back
  auto is_blocked = [&](Device* d, uint8_t ep) {
    return std::find(blocked.begin(), blocked.end(), std::make_pair(d, ep)) != blocked.end();
  };
  // Besides answering, this lowers `wake` to a deadline that still lies ahead, so asking about a
  // waiting transfer also arranges for the loop to return in time. A deadline of 0 stands for no
  // timeout.
  auto timed_out = [&](Transfer* x) {
    if (x->timeout_deadline_ns == 0) return false;
    const TimePoint deadline{Nanos(x->timeout_deadline_ns)};
    if (t >= deadline) return true;
    wake = std::min(wake, deadline);
    return false;
  };
  for (Transfer* x = c->head; x != nullptr; x = x->next) {
    Device& d = *x->device;
    libusb_transfer* api = x->api();
    std::lock_guard dev_lock(d.mutex);
    // A negative status means the transfer stays in the list. Each branch below either sets a real
    // status or leaves it flying.
    int status = -1;
    int actual = 0;
    const bool held = (x->hold || x->never) && !x->released;
    if (x->never && !x->released) {
      // Not even a cancel brings it back.
    } else if (x->cancelled) {
      // With hold_cancelled set, a cancelled transfer stays in flight until it is released.
      // Otherwise it ends in this pass, and an IN transfer reports the bytes that had already
      // reached its buffer.
      if (!d.knobs.hold_cancelled || x->released) {
        status = LIBUSB_TRANSFER_CANCELLED;
        actual = x->is_in ? x->sink.fill : 0;
      }
    } else if (d.gone.load() && !(x->is_in ? x->sink.done : !held && t >= x->ready)) {
      // What was done before the device left still completes as it was.
      status = LIBUSB_TRANSFER_NO_DEVICE;
      actual = x->is_in ? x->sink.fill : 0;
    } else if (held) {
      // Being held stops the data but not the timeout, so a held transfer with a timeout ends as
      // timed out, with a count of 0.
      if (timed_out(x)) status = LIBUSB_TRANSFER_TIMED_OUT;
    } else if (!x->is_in) {
      // OUT and control transfers did their work at submission. Only the stored result is handed
      // over here, once the latency has passed. A control read takes this path too, since is_in is
      // set only for bulk and interrupt IN.
      if (t >= x->ready) {
        status = x->precomputed_status;
        actual = x->precomputed_actual;
      } else {
        wake = std::min(wake, x->ready);
      }
    } else if (d.halted.count(api->endpoint) != 0) {
      status = LIBUSB_TRANSFER_STALL;
    } else if (!is_blocked(&d, api->endpoint) && t >= x->ready) {
      // Data may have come in since the pull, or the endpoint may not be the one the chip serves,
      // so the sink is offered the device's data once more before it is judged.
      if (!x->sink.done) place(d, api->endpoint, {&x->sink});
      if (x->sink.done) {
        status = x->sink.status;
        actual = x->sink.fill;
        // The caller asked for short reads to count as errors: 10 bytes into a 64-byte buffer give
        // LIBUSB_TRANSFER_ERROR, with actual_length still 10.
        if (status == LIBUSB_TRANSFER_COMPLETED && (api->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) != 0 &&
            actual < api->length) {
          status = LIBUSB_TRANSFER_ERROR;
        }
      } else if (timed_out(x)) {
        status = LIBUSB_TRANSFER_TIMED_OUT;
        actual = x->sink.fill;
      }
    } else {
      // Reached when an earlier transfer on the endpoint is unfinished or this one is not due yet.
      // It takes no data, but its own timeout still runs.
      if (t < x->ready) wake = std::min(wake, x->ready);
      if (timed_out(x)) {
        status = LIBUSB_TRANSFER_TIMED_OUT;
        actual = x->sink.fill;
      }
    }
    if (status < 0) {
      // An IN transfer that stays behind holds back the later ones on its device and endpoint,
      // which keeps data and completions in submission order. OUT and control transfers do not
      // block one another here.
      if (x->is_in) blocked.emplace_back(&d, api->endpoint);
      continue;
    }
    api->status = static_cast<libusb_transfer_status>(status);
    api->actual_length = actual;
    done.push_back(x);
  }
  // Unlinking waits until the walk is over, since unlink() clears the `next` pointer the walk
  // follows. Clearing `flying` is what lets the callback submit the transfer again or free it.
  for (Transfer* x : done) {
    c->unlink(x);
    x->flying = false;
  }
  // A device may ask for the callbacks of one pass in another order.
  std::vector<Device*> devices;
  for (Transfer* x : done) {
    if (std::find(devices.begin(), devices.end(), x->device.get()) == devices.end()) devices.push_back(x->device.get());
  }
  for (Device* d : devices) {
    std::lock_guard dev_lock(d->mutex);
    std::vector<int> const& order = d->knobs.callback_order;
    if (order.empty()) continue;
    std::vector<size_t> at;
    for (size_t i = 0; i < done.size(); ++i) {
      if (done[i]->device.get() == d) at.push_back(i);
    }
    // With fewer completions than the order names, nothing is rearranged and the order is kept for
    // a later pass.
    if (at.size() < order.size()) continue;
    std::vector<Transfer*> mine;
    for (size_t i : at) mine.push_back(done[i]);
    // Only this device's own slots are permuted. If its completions stand at 0, 2 and 5 and the
    // order is {2, 0, 1}, slot 0 gets the one from 5, slot 2 the one from 0 and slot 5 the one
    // from 2. The entries must therefore be a permutation of 0 up to the order's size less one;
    // completions beyond it keep their place.
    for (size_t k = 0; k < order.size(); ++k) done[at[k]] = mine[size_t(order[k])];
    d->knobs.callback_order.clear();  // one pass only
  }
  return done;
}

// Runs with none of the fake's locks held by this pass, so a callback can submit, cancel or free
// transfers without blocking on its own thread.
void call_back(std::vector<Transfer*> const& done) {
  Fake& fake = Fake::get();
  for (Transfer* x : done) {
    libusb_transfer* t = x->api();
    const int device_id = x->device ? x->device->id : 0;  // rec is rewritten by a refresh on another thread
    // Dropped before the callback, because a callback that submits the transfer again stores a new
    // device here, which a later reset would wipe out.
    x->device.reset();
    if (fake.logging.load(std::memory_order_relaxed)) {
      Call c = transfer_call("callback", t, device_id);
      c.result = t->status;
      c.actual = t->actual_length;
      fake.record(std::move(c));
    }
    // Read before the callback runs: the callback may free the transfer, and `t` must not be
    // touched after that unless this flag leaves the freeing to us.
    const bool free_after = (t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
    if (t->callback != nullptr) t->callback(t);
    if (free_after) libusb_free_transfer(t);
  }
}

// Sleeps until `wake` on the clock seam, or until something happens to the
// context (under the steady clock, where a wake-up can be waited for).
void wait(libusb_context* c, TimePoint wake, uint64_t pokes) {
  if (steady_clock_installed()) {
    std::unique_lock lock(c->mutex);
    // `pokes` is the count taken before the pass began. If a submission or cancellation has raised
    // it since, the predicate holds at once and the thread does not sleep past the change.
    c->wake.wait_until(lock, wake, [&] { return c->pokes != pokes; });
  } else {
    // Any other installed clock decides for itself how the time passes, so the condition variable
    // plays no part here.
    quarnell::clock().sleep_until(wake);
  }
}

// Each round pulls the chips, collects what is complete and runs the callbacks; a round that
// completes something ends the call. Otherwise it sleeps until the earliest due time, timeout or
// poke and tries again. It returns 0 in all these cases, and also when the time runs out. Without
// a `tv` it gives up after 60 seconds.
int handle_events(libusb_context* ctx, timeval const* tv, int* completed, char const* name) {
  libusb_context* c = sim::usb::detail::context_or_default(ctx);
  Fake& fake = Fake::get();
  int64_t timeout_us = -1;
  Nanos span = std::chrono::seconds(60);
  if (tv != nullptr) {
    // The log gets the time as passed, or -1 when there was none, while the wait itself is clamped
    // at 0. A timeval of 1 s and 500000 us becomes 1500000.
    timeout_us = int64_t(tv->tv_sec) * 1'000'000 + tv->tv_usec;
    span = std::chrono::microseconds(std::max<int64_t>(0, timeout_us));
  }
  // Written down as the call begins, so that its callbacks follow it in
  // the log; it answers an error only right here.
  const Effect fault = fake.match_process(Op::events);
  const int result = fault.hit ? fault.error : 0;
  if (fake.logging.load(std::memory_order_relaxed)) {
    Call call;
    call.name = name;
    call.timeout_us = timeout_us;
    call.result = result;
    fake.record(std::move(call));
  }
  if (result != 0) return result;
  const TimePoint deadline = now() + span;
  for (;;) {
    fake.refresh_if_due();
    uint64_t pokes = 0;
    std::vector<std::shared_ptr<Device>> chips;
    {
      std::lock_guard lock(c->mutex);
      // Taken before the chips are pulled and the list is walked, so that whatever is submitted or
      // cancelled during this round cuts the following wait short.
      pokes = c->pokes;
      for (libusb_device_handle* h : c->handles) {
        auto const& d = h->device;
        // Two handles on one device lead to a single pull. The shared pointers keep the devices
        // alive after the lock is released, even if a handle is closed meanwhile.
        if (d && d->chip && !d->gone.load() && std::find(chips.begin(), chips.end(), d) == chips.end()) {
          chips.push_back(d);
        }
      }
    }
    TimePoint wake = deadline;
    for (auto const& d : chips) {
      if (const auto due = pull(c, *d)) wake = std::min(wake, *due);
    }
    const std::vector<Transfer*> done = collect(c, wake);
    if (!done.empty()) {
      call_back(done);
      return 0;
    }
    // Looked at only after a round, so a call made with the flag already set still delivers what
    // is ready before it returns.
    if (completed != nullptr && *completed != 0) return 0;
    const TimePoint t = now();
    // Also checked after the round, so a timeout of zero polls once: it delivers what is complete
    // and returns without sleeping.
    if (t >= deadline) return 0;
    // A due time that brought nothing is not waited for again at once.
    if (wake <= t) wake = deadline;
    wait(c, wake, pokes);
  }
}

}  // namespace
}  // namespace sim::usb::detail

using namespace sim::usb::detail;
using sim::usb::Call;
using sim::usb::status_for_error;

// New transfers join at the tail, so walks from the head meet the oldest first; completion order
// and the filling of IN buffers rest on this. The caller holds the context's mutex.
void libusb_context::append(Transfer* t) {
  t->prev = tail;
  t->next = nullptr;
  if (tail != nullptr) {
    tail->next = t;
  } else {
    head = t;
  }
  tail = t;
  ++flying;
}

// The caller holds the context's mutex. Both links are cleared, so a loop over the list must
// gather its transfers first and unlink them afterwards.
void libusb_context::unlink(Transfer* t) {
  if (t->prev != nullptr) {
    t->prev->next = t->next;
  } else {
    head = t->next;
  }
  if (t->next != nullptr) {
    t->next->prev = t->prev;
  } else {
    tail = t->prev;
  }
  t->prev = t->next = nullptr;
  --flying;
}

// One zeroed block holds the header, the libusb_transfer and its iso packet descriptors, so a
// single free releases everything. An injected fault, a negative packet count or failed memory
// gives null, logged as LIBUSB_ERROR_NO_MEM.
struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  Fake& fake = Fake::get();
  const Effect fault = fake.match_process(sim::usb::Op::alloc);
  libusb_transfer* t = nullptr;
  if (!fault.hit && iso_packets >= 0) {
    const size_t size = kHeader + sizeof(libusb_transfer) + size_t(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    void* block = std::calloc(1, size);
    if (block != nullptr) {
      // Only the bookkeeping part needs constructing; the public struct starts out as the zeroes
      // from calloc.
      auto* x = new (block) Transfer;
      t = x->api();
      t->num_iso_packets = iso_packets;
    }
  }
  if (fake.logging.load(std::memory_order_relaxed)) {
    Call c;
    c.name = "libusb_alloc_transfer";
    c.transfer = address_of(t);
    c.result = t != nullptr ? 0 : int(LIBUSB_ERROR_NO_MEM);
    fake.record(std::move(c));
  }
  return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
  if (transfer == nullptr) return;
  Transfer* x = Transfer::of(transfer);
  // A flying transfer is still linked into its context's list, and freeing it would leave the list
  // pointing at released memory.
  if (x->flying) misuse("libusb_free_transfer", "the transfer is still in flight");
  Fake& fake = Fake::get();
  if (fake.logging.load(std::memory_order_relaxed)) {
    Call c;
    c.name = "libusb_free_transfer";
    c.transfer = address_of(transfer);
    fake.record(std::move(c));
  }
  // The flag hands the buffer to std::free, so a caller who sets it must have taken the buffer
  // from malloc or its kin.
  if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) std::free(transfer->buffer);
  x->magic = 0;
  x->~Transfer();
  // The block came from calloc and starts at the header, so it is `x`, not the caller's pointer,
  // that goes back to the heap.
  std::free(x);
}

// The checks and injected faults come first, then the action on the device, then the due time and
// deadline, and last the entry into the context's list. An error returned here means no callback
// will follow; a failure of the request itself is stored and reported through the callback.
int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
  if (transfer == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Transfer* x = Transfer::of(transfer);
  if (x->flying) return LIBUSB_ERROR_BUSY;
  libusb_device_handle* h = transfer->dev_handle;
  if (h == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(h, "libusb_submit_transfer");
  Fake& fake = Fake::get();
  fake.refresh_if_due();
  const std::shared_ptr<Device> dev = h->device;
  auto log = [&](int result) {
    if (fake.logging.load(std::memory_order_relaxed)) {
      Call c = transfer_call("libusb_submit_transfer", transfer);
      c.result = result;
      fake.record(std::move(c));
    }
    return result;
  };
  Effect submit_fault;
  uint32_t latency_us = 0;
  {
    std::lock_guard lock(dev->mutex);
    submit_fault = dev->match(sim::usb::Op::submit, -1, transfer->endpoint);
  }
  // A fault with an error refuses the submission before the device is touched. A fault without one
  // lets it through, and its hold or never flags only delay or suppress the completion.
  if (submit_fault.hit && submit_fault.error != 0) return log(submit_fault.error);
  if (dev->gone.load()) return log(LIBUSB_ERROR_NO_DEVICE);
  if (transfer->length < 0 || (transfer->length > 0 && transfer->buffer == nullptr)) return log(LIBUSB_ERROR_INVALID_PARAM);
  // A transfer may be submitted many times, often from its own callback, so everything left from
  // the previous flight is reset.
  x->cancelled = false;
  x->released = false;
  x->hold = submit_fault.hold;
  x->never = submit_fault.never;
  x->is_in = false;
  x->precomputed_status = LIBUSB_TRANSFER_COMPLETED;
  x->precomputed_actual = 0;
  x->sink = InSink{};
  const bool in = (transfer->endpoint & LIBUSB_ENDPOINT_IN) != 0;
  switch (transfer->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: {
      if (transfer->length < int(LIBUSB_CONTROL_SETUP_SIZE)) return log(LIBUSB_ERROR_INVALID_PARAM);
      libusb_control_setup const* s = libusb_control_transfer_get_setup(transfer);
      const Setup setup{s->bmRequestType, s->bRequest, libusb_le16_to_cpu(s->wValue), libusb_le16_to_cpu(s->wIndex),
                        libusb_le16_to_cpu(s->wLength)};
      // The buffer must hold the setup packet and the whole data stage: a wLength of 64 needs a
      // length of at least 72.
      if (transfer->length < int(LIBUSB_CONTROL_SETUP_SIZE) + setup.length) return log(LIBUSB_ERROR_INVALID_PARAM);
      Effect e;
      // The request runs now, on the submitting thread, with its data going straight to or from
      // the caller's buffer. Only the outcome is kept for the callback.
      const int r = control(*dev, setup, libusb_control_transfer_get_data(transfer), transfer->timeout, true, &e);
      // A status injected by a fault wins over what the request returned, and bytes are counted
      // only if that status is COMPLETED.
      if (e.hit && e.status >= 0) {
        x->precomputed_status = e.status;
        x->precomputed_actual = e.status == LIBUSB_TRANSFER_COMPLETED && r > 0 ? r : 0;
      } else if (r < 0) {
        // The submission still succeeds; the error code is turned into the transfer status the
        // callback will see.
        x->precomputed_status = status_for_error(r);
      } else {
        x->precomputed_actual = r;
      }
      x->hold = x->hold || e.hold;
      x->never = x->never || e.never;
      std::lock_guard lock(dev->mutex);
      if (!e.hit) latency_us = dev->knobs.control_latency_us;
      break;
    }
    case LIBUSB_TRANSFER_TYPE_BULK:
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
      if (in) {
        // Nothing is read yet. The sink points into the caller's buffer and is filled during event
        // handling, so the buffer must stay valid until the callback.
        x->is_in = true;
        x->sink.buffer = transfer->buffer;
        x->sink.length = transfer->length;
        std::lock_guard lock(dev->mutex);
        latency_us = dev->knobs.bulk_in_latency_us;
        if (dev->knobs.in_limit >= 0) {
          int posted = 0;
          std::lock_guard ctx_lock(h->ctx->mutex);
          for (Transfer* o = h->ctx->head; o != nullptr; o = o->next) {
            posted += o->is_in && o->device == dev ? 1 : 0;
          }
          if (posted >= dev->knobs.in_limit) return log(LIBUSB_ERROR_NO_MEM);
        }
      } else {
        Effect e;
        // The bytes reach the device here, before the call returns. The latency set below puts off
        // only the completion.
        const int r = bulk_out(*dev, transfer->endpoint, transfer->buffer, size_t(transfer->length),
                               (transfer->flags & LIBUSB_TRANSFER_ADD_ZERO_PACKET) != 0, false, &e);
        if (e.hit && e.status >= 0) {
          x->precomputed_status = e.status;
          x->precomputed_actual = e.status == LIBUSB_TRANSFER_COMPLETED && r > 0 ? r : 0;
        } else if (r < 0) {
          x->precomputed_status = e.status >= 0 ? e.status : status_for_error(r);
        } else {
          x->precomputed_actual = r;
        }
        x->hold = x->hold || e.hold;
        x->never = x->never || e.never;
        std::lock_guard lock(dev->mutex);
        latency_us = dev->knobs.bulk_out_latency_us;
      }
      break;
    default:
      // Isochronous and stream transfers end here, even though iso packets can be allocated.
      return log(LIBUSB_ERROR_NOT_SUPPORTED);
  }
  const TimePoint t = now();
  // Timeout and latency count from the same instant, after the device has acted. With no latency
  // the transfer is due at once, but it still waits for event handling to complete it.
  x->ready = t + std::chrono::microseconds(latency_us);
  x->timeout_deadline_ns =
      transfer->timeout > 0 ? (t + std::chrono::milliseconds(transfer->timeout)).time_since_epoch().count() : 0;
  x->ctx = h->ctx;
  x->device = dev;
  x->flying = true;
  // Written down before the transfer is in the context's list: from then on
  // another thread handling events may complete and free it.
  log(0);
  {
    std::lock_guard lock(h->ctx->mutex);
    h->ctx->append(x);
    poke(h->ctx);
  }
  return 0;
}

// Only marks the transfer; the callback with LIBUSB_TRANSFER_CANCELLED comes later from event
// handling. A transfer that is not in flight, or was cancelled before, gives
// LIBUSB_ERROR_NOT_FOUND.
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer) {
  if (transfer == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Transfer* x = Transfer::of(transfer);
  libusb_context* c = x->ctx;
  int result = LIBUSB_SUCCESS;
  if (c == nullptr || !x->flying) {
    result = LIBUSB_ERROR_NOT_FOUND;
  } else {
    check_live(transfer->dev_handle, "libusb_cancel_transfer");
    std::lock_guard lock(c->mutex);
    // Asked again under the lock, because a thread handling events may have completed the transfer
    // since the first look.
    if (!x->flying || x->cancelled) {
      result = LIBUSB_ERROR_NOT_FOUND;
    } else {
      x->cancelled = true;
      poke(c);
    }
  }
  Fake& fake = Fake::get();
  if (fake.logging.load(std::memory_order_relaxed)) {
    Call call = transfer_call("libusb_cancel_transfer", transfer);
    call.result = result;
    fake.record(std::move(call));
  }
  return result;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                        unsigned int timeout) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_control_transfer");
  Fake& fake = Fake::get();
  if (handle->device->chip) fake.refresh_if_due();
  const int result = control(*handle->device, Setup{request_type, request, value, index, length}, data, timeout, false, nullptr);
  if (fake.logging.load(std::memory_order_relaxed)) {
    Call c;
    c.name = "libusb_control_transfer";
    c.device = handle->dev->rec.id;
    c.endpoint = 0;
    c.type = LIBUSB_TRANSFER_TYPE_CONTROL;
    c.request_type = request_type;
    c.request = request;
    c.value = value;
    c.index = index;
    c.length = length;
    c.timeout_ms = timeout;
    c.result = result;
    c.actual = std::max(result, 0);
    // A read logs only the bytes that came back, a write all that was offered: a read of 64
    // answered with 18 logs 18, and a failed read logs none.
    if (data != nullptr) c.data.assign(data, data + ((request_type & LIBUSB_ENDPOINT_IN) != 0 ? c.actual : length));
    fake.record(std::move(c));
  }
  return result;
}

namespace {

// Reads through a sink of its own that is not in the context's list, so no event handling is
// needed: this thread pulls the chip and places the data itself until the sink is done, the device
// is gone or the time is up.
int bulk_in_sync(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length, int* transferred,
                 unsigned timeout) {
  Device& dev = *h->device;
  libusb_context* c = h->ctx;
  InSink sink;
  sink.buffer = data;
  sink.length = length;
  uint32_t latency_us = 0;
  Effect effect;
  {
    std::lock_guard lock(dev.mutex);
    if (dev.gone.load()) return LIBUSB_ERROR_NO_DEVICE;
    if (dev.halted.count(endpoint) != 0) return LIBUSB_ERROR_PIPE;
    latency_us = dev.knobs.bulk_in_latency_us;
    effect = dev.match(sim::usb::Op::bulk_in, -1, endpoint);
  }
  // Slept through with no lock held, so other threads can go on using the device.
  if (latency_us != 0) quarnell::clock().sleep_for(std::chrono::microseconds(latency_us));
  sink.started = true;
  int fault_error = 0;
  if (effect.hit) {
    fault_error = effect.error != 0 ? effect.error
                  : effect.status > LIBUSB_TRANSFER_COMPLETED ? int(LIBUSB_ERROR_IO) : 0;
    // These three statuses have an error code of their own, which replaces whatever was chosen
    // above.
    if (effect.status == LIBUSB_TRANSFER_TIMED_OUT) fault_error = LIBUSB_ERROR_TIMEOUT;
    if (effect.status == LIBUSB_TRANSFER_STALL) fault_error = LIBUSB_ERROR_PIPE;
    if (effect.status == LIBUSB_TRANSFER_NO_DEVICE) fault_error = LIBUSB_ERROR_NO_DEVICE;
    if (effect.bytes >= 0) {
      // A fault may let some bytes through first. With a length of 512 and 100 bytes, the sink is
      // cut to 100 and the error is returned once those have arrived; without an error it is
      // simply a shorter read.
      sink.length = std::min(length, effect.bytes);
    } else if (fault_error != 0) {
      return fault_error;
    }
  }
  // A timeout of 0 means no limit, as in libusb.
  const TimePoint deadline = timeout > 0 ? now() + std::chrono::milliseconds(timeout) : TimePoint::max();
  for (;;) {
    uint64_t pokes = 0;
    {
      std::lock_guard lock(c->mutex);
      // Read before looking for data, so that a poke during the look is not slept through.
      pokes = c->pokes;
    }
    std::optional<TimePoint> due;
    if (dev.chip && endpoint == 0x84) {
      std::lock_guard pull_lock(dev.pull_mutex);
      bool fed = false;
      {
        std::lock_guard lock(dev.mutex);
        fed = dev.fed;
        place(dev, endpoint, {&sink});
      }
      // The chip is asked for more only if the data already waiting did not finish the sink. The
      // device mutex is released by then, while pull_mutex keeps other pullers out.
      if (!fed && !sink.done) {
        pull_chip(dev, 1);
        due = dev.chip->next_in_due();
      }
    }
    {
      std::lock_guard lock(dev.mutex);
      // Picks up what the chip has just delivered, and is the only placing step for devices
      // without a chip and for other endpoints.
      if (!sink.done) place(dev, endpoint, {&sink});
    }
    *transferred = sink.fill;
    // The second test covers a fault that allows 0 bytes: fill and length are then both 0, and the
    // error is returned at once.
    if (fault_error != 0 && (sink.done || sink.fill >= sink.length)) return fault_error;
    if (sink.done) {
      switch (sink.status) {
        case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
        default: return LIBUSB_ERROR_IO;
      }
    }
    // Tested after the sink, so a read that finished before the device left still returns its
    // data.
    if (dev.gone.load()) return LIBUSB_ERROR_NO_DEVICE;
    const TimePoint t = now();
    // Bytes that arrived before the timeout stay counted in *transferred, so the caller can see a
    // partial read.
    if (t >= deadline) return fault_error != 0 ? fault_error : int(LIBUSB_ERROR_TIMEOUT);
    TimePoint wake = deadline;
    // A due time already past has just been tried, and waiting for it again would make the loop
    // spin.
    if (due && *due > t) wake = std::min(wake, *due);
    // With neither a deadline nor a due time, the loop looks again every second instead of waiting
    // for an endless time point.
    if (wake == TimePoint::max()) wake = t + std::chrono::seconds(1);
    wait(c, wake, pokes);
  }
}

int bulk_sync(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
              int* transferred, unsigned int timeout, char const* name) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, name);
  Fake& fake = Fake::get();
  fake.refresh_if_due();
  int moved = 0;
  int result = 0;
  if (length < 0 || (length > 0 && data == nullptr)) {
    result = LIBUSB_ERROR_INVALID_PARAM;
  } else if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) {
    result = bulk_in_sync(handle, endpoint, data, length, &moved, timeout);
  } else {
    Effect e;
    const int r = bulk_out(*handle->device, endpoint, data, size_t(length), false, true, &e);
    if (e.hit && (e.hold || e.never)) {
      // A held write has no completion to wait for, so the call uses up its whole timeout and
      // reports 0 bytes moved.
      quarnell::clock().sleep_for(std::chrono::milliseconds(timeout));
      result = LIBUSB_ERROR_TIMEOUT;
    } else if (r < 0) {
      result = r;
      // A fault may say how many bytes went out before it struck, capped at what was offered: 100
      // bytes of a 64-byte write count as 64. Any other error counts 0.
      moved = e.hit && e.error != 0 && e.bytes >= 0 ? std::min(length, e.bytes) : 0;
    } else {
      moved = r;
    }
  }
  // The caller may pass null, which is why the work above counts in a local variable.
  if (transferred != nullptr) *transferred = moved;
  if (fake.logging.load(std::memory_order_relaxed)) {
    Call c;
    c.name = name;
    c.device = handle->dev->rec.id;
    c.endpoint = endpoint;
    c.type = LIBUSB_TRANSFER_TYPE_BULK;
    c.length = uint16_t(std::min(length, 65535));
    c.timeout_ms = timeout;
    c.result = result;
    c.actual = moved;
    fake.record(std::move(c));
  }
  return result;
}

}  // namespace

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* transferred, unsigned int timeout) {
  return bulk_sync(handle, endpoint, data, length, transferred, timeout, "libusb_bulk_transfer");
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout) {
  return bulk_sync(handle, endpoint, data, length, transferred, timeout, "libusb_interrupt_transfer");
}

// Takes the endpoint out of the halted set, after which reads on it no longer end in a stall.
// Clearing an endpoint that is not halted succeeds as well.
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_clear_halt");
  Device& dev = *handle->device;
  int result = LIBUSB_SUCCESS;
  if (dev.gone.load()) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else {
    std::lock_guard lock(dev.mutex);
    dev.halted.erase(endpoint);
  }
  Fake& fake = Fake::get();
  if (fake.logging.load(std::memory_order_relaxed)) {
    Call c;
    c.name = "libusb_clear_halt";
    c.device = handle->dev->rec.id;
    c.endpoint = endpoint;
    c.result = result;
    fake.record(std::move(c));
  }
  return result;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
  return handle_events(ctx, tv, completed, "libusb_handle_events_timeout_completed");
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
  return handle_events(ctx, tv, nullptr, "libusb_handle_events_timeout");
}

// Without a timeval the wait is bounded by the default in handle_events, so the call can return 0
// with nothing completed.
int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
  return handle_events(ctx, nullptr, nullptr, "libusb_handle_events");
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  return handle_events(ctx, nullptr, completed, "libusb_handle_events_completed");
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  Fake& fake = Fake::get();
  libusb_context* c = ctx;
  if (c == nullptr) {
    {
      std::lock_guard lock(fake.mutex);
      c = fake.default_ctx;
    }
    // For a null context a reference to the default one is given up first, and only when
    // end_default_ref() answers true is the context torn down below.
    if (c == nullptr || !end_default_ref()) return;
  }
  {
    std::lock_guard lock(c->mutex);
    if (c->open_handles > 0) misuse("libusb_exit", "device handles of this context are still open");
  }
  // Transfers still held (cancelled ones the device never gave back) end
  // here, so that their owners' callbacks free them.
  for (;;) {
    std::vector<Transfer*> done;
    {
      std::lock_guard lock(c->mutex);
      // Gathered in full before any is unlinked. The callbacks then run without the lock, and the
      // outer loop looks again until it finds the list empty.
      for (Transfer* x = c->head; x != nullptr; x = x->next) done.push_back(x);
      for (Transfer* x : done) {
        c->unlink(x);
        x->flying = false;
        x->api()->status = LIBUSB_TRANSFER_CANCELLED;
        // Bytes an IN transfer had already received are still reported with the cancellation.
        x->api()->actual_length = x->is_in ? x->sink.fill : 0;
      }
    }
    if (done.empty()) break;
    call_back(done);
  }
  if (fake.logging.load(std::memory_order_relaxed)) {
    Call call;
    call.name = "libusb_exit";
    fake.record(std::move(call));
  }
  // The context leaves the fake's records before it is deleted, under the same lock, so nobody who
  // takes that lock finds a dangling pointer there. With default_ctx cleared, a further exit with
  // null returns early.
  std::lock_guard lock(fake.mutex);
  fake.contexts.erase(c);
  if (c == fake.default_ctx) fake.default_ctx = nullptr;
  delete c;
}
