/*
 * Keeps account of the frame handles of a buffer pool that are still out, so that leaks can be
 * listed. A process-wide map holds one tracker per pool id, and a tracker has one slot table for
 * decode and eight for the scaler. track_buffer() puts a handle in a slot and stamps it with a
 * slot id, from which untrack_buffer() later finds the table and slot again; the reports walk the
 * tables for what is left. pool_mutex guards the map, dec_mutex and scl_mutex the tables, and a
 * report takes them in that order.
 */
#include "xvcu_buffer_tracker.h"

#include <iostream>
#include <sstream>

#include "xvcu_core_util.h"

namespace {
// Starting size of each table; take_slot() adds entries one at a time once these are used up.
constexpr uint32_t slot_size = 128;
// The slot number has 16 bits in a slot id.
constexpr uint32_t max_slots = 65536;

xvcu_xma_buffer_opaque* object_of(xvcu_opaque_object* handle) { return static_cast<xvcu_xma_buffer_opaque*>(handle); }
}  // namespace

std::map<uint64_t, std::shared_ptr<xvcu_buffer_tracker>> xvcu_buffer_tracker::map_tracker;
std::mutex xvcu_buffer_tracker::pool_mutex;

xvcu_buffer_tracker::xvcu_buffer_tracker(uint64_t in_pool_id) : pool_id(in_pool_id), dec_opaque_buffer(slot_size) {
  for (auto& table : scl_opaque_buffer) table.assign(slot_size, nullptr);
}

xvcu_buffer_tracker::~xvcu_buffer_tracker() = default;

// Finds the pool's tracker or makes it on the first request, under one lock, so two threads asking
// for the same id get the same tracker. The map keeps a reference of its own, and the result is
// empty when memory runs out.
std::shared_ptr<xvcu_buffer_tracker> xvcu_buffer_tracker::get_buffer_tracker(uint64_t in_pool_id) {
  try {
    std::lock_guard<std::mutex> lock(pool_mutex);
    auto found = map_tracker.find(in_pool_id);
    if (found != map_tracker.end()) return found->second;
    auto tracker = std::make_shared<xvcu_buffer_tracker>(in_pool_id);
    map_tracker.emplace(in_pool_id, tracker);
    return tracker;
  } catch (...) {
    return {};
  }
}

namespace {
// Takes a slot of one table; -1 when the table is full or memory runs out.
int64_t take_slot(std::vector<xvcu_opaque_object*>& table, std::queue<uint32_t>& free_slots, uint32_t& slot_end,
                  xvcu_opaque_object* handle) {
  try {
    uint32_t slot;
    // Freed slots are used again, oldest first, before a new one is opened. slot_end is therefore
    // the highest number of slots in use at once, and it does not go down when handles come back.
    if (!free_slots.empty()) {
      slot = free_slots.front();
      free_slots.pop();
    } else {
      if (slot_end >= max_slots) return -1;
      // Growing the table comes before slot_end moves, so a failed allocation leaves both as they
      // were.
      if (slot_end == table.size()) table.push_back(nullptr);
      slot = slot_end++;
    }
    table[slot] = handle;
    return slot;
  } catch (...) {
    return -1;
  }
}
}  // namespace

// Returns 0, or -1 for a null or already tracked handle, a full table, an unknown type or a scaler
// index above 7. On failure the handle keeps its old stamps.
int32_t xvcu_buffer_tracker::track_buffer(opaque_type type, xvcu_opaque_object* buffer, uint64_t res_index) {
  if (buffer == nullptr) return -1;
  xvcu_xma_buffer_opaque* object = object_of(buffer);
  // A handle holds one slot: tracking it again would lose the first one.
  if (object->get_slot_id() != -1) return -1;
  std::shared_ptr<xvcu_buffer_tracker> self;
  try {
    self = shared_from_this();
  } catch (...) {
    self.reset();  // a tracker not owned by a shared pointer: the handle holds none
  }
  // The handle is stamped while its table is locked: a report reads the
  // stamps of the handles it lists.
  if (type == decode) {
    std::lock_guard<std::mutex> lock(dec_mutex);
    int64_t slot = take_slot(dec_opaque_buffer, dec_opaque_slot, dec_slot_end, buffer);
    if (slot < 0) return -1;
    // A decode slot id is the bare slot number, so its type and index bits are zero when
    // untrack_buffer() takes it apart.
    object->set_slot_id(slot);
    object->set_tracker_id(dec_sequence++);
  } else if (type == scaler && res_index <= 7) {
    std::lock_guard<std::mutex> lock(scl_mutex);
    int64_t slot =
        take_slot(scl_opaque_buffer[res_index], scl_opaque_slot[res_index], scl_slot_end[res_index], buffer);
    if (slot < 0) return -1;
    // Packs the table into the id: the index from bit 32, the type from bit 16, the slot below.
    // Index 2 and slot 5 put 2 in the upper half and 5 in the low 16 bits.
    object->set_slot_id(static_cast<int64_t>(res_index << 32 | uint64_t{scaler} << 16 | static_cast<uint64_t>(slot)));
    object->set_tracker_id(scl_sequence[res_index]++);
  } else {
    return -1;
  }
  // From here on the handle shares ownership of the tracker, so the tracker lives at least until
  // the handle is untracked.
  object->set_buffer_tracker(std::move(self));
  return 0;
}

// Frees the handle's slot when the slot holds that handle, and clears the
// handle's slot id and tracker, so a second untrack (the destructor's after an
// explicit one) finds nothing and cannot free a slot another handle now uses.
int32_t xvcu_buffer_tracker::untrack_buffer(xvcu_opaque_object* buffer) {
  if (buffer == nullptr) return -1;
  xvcu_xma_buffer_opaque* object = object_of(buffer);
  int64_t slot_id = object->get_slot_id();
  if (slot_id == -1) return -1;
  // These masks undo the packing in track_buffer() and must change together with it.
  uint32_t slot = static_cast<uint32_t>(slot_id & 0xFFFF);
  uint32_t type = static_cast<uint32_t>((slot_id >> 16) & 0x3);
  uint32_t res_index = static_cast<uint32_t>((slot_id >> 32) & 0x7);
  // Keeps this tracker alive to the end of the call: the handle may hold the
  // last reference, which is dropped below.
  std::shared_ptr<xvcu_buffer_tracker> self = weak_from_this().lock();
  auto release = [&](std::vector<xvcu_opaque_object*>& table, std::queue<uint32_t>& free_slots) -> int32_t {
    // The table entry is compared with the handle itself, so a stale or foreign slot id cannot
    // free a slot that belongs to another handle.
    if (slot >= table.size() || table[slot] != buffer) return -1;  // not this handle's slot
    free_slots.push(slot);  // may throw: nothing is changed before it
    table[slot] = nullptr;
    object->set_slot_id(-1);
    return 0;
  };
  int32_t result = -1;
  try {
    if (type == decode) {
      std::lock_guard<std::mutex> lock(dec_mutex);
      if (slot >= dec_opaque_buffer.size()) {
        std::cerr << "xvcu_buffer_tracker::untrack_buffer() internal error with decode tracking buffer: slot >= "
                     "dec_opaque_buffer.size()"
                  << std::endl;
        return -1;
      }
      result = release(dec_opaque_buffer, dec_opaque_slot);
    } else if (type == scaler) {
      std::lock_guard<std::mutex> lock(scl_mutex);
      result = release(scl_opaque_buffer[res_index], scl_opaque_slot[res_index]);
    }
  } catch (...) {
    return -1;
  }
  // A handle whose slot was not freed keeps its tracker.
  if (result == 0) object->set_buffer_tracker(nullptr);  // outside the table locks
  return result;
}

void xvcu_buffer_tracker::report_table(xvcu_logger& logger, const std::string& head, uint32_t slot_end,
                                       uint64_t sequence, const std::vector<xvcu_opaque_object*>& table,
                                       const std::queue<uint32_t>& free_slots) {
  const bool show_info = logger.get_severity() <= info;
  const bool show_warn = logger.get_severity() <= warn;
  if (show_info) {
    std::ostringstream line;
    line << head << ", maximum buffer sLots used = " << slot_end;
    logger.log<info>(line.str(), __FILE__, "track_report", __LINE__);
  }
  // Each slot ever opened is either in use or in the free queue, so equal counts mean nothing is
  // out. With 10 slots opened and 7 free, 3 buffers are still out. A decode table that was never
  // used also ends here, with 0 equal to 0.
  if (free_slots.size() == slot_end) {
    if (show_info) {
      std::ostringstream line;
      line << head << ", total buffers tracked = " << sequence << ", all buffers returned to pool";
      logger.log<info>(line.str(), __FILE__, "track_report", __LINE__);
    }
    return;
  }
  if (show_info) {
    std::ostringstream total;
    total << head << ", total buffers tracked = " << sequence;
    logger.log<info>(total.str(), __FILE__, "track_report", __LINE__);
    std::ostringstream out;
    out << head << ", buffers not returned to pool = " << (slot_end - free_slots.size());
    logger.log<info>(out.str(), __FILE__, "track_report", __LINE__);
  }
  if (show_warn) {
    // A cleared entry is a free slot; what remains are the handles still out. At warn level these
    // lines are printed without the totals above.
    for (uint32_t slot = 0; slot < slot_end && slot < table.size(); ++slot) {
      if (table[slot] == nullptr) continue;
      std::ostringstream line;
      line << head << ", buffer dec_opaque_buffer[" << slot << "]" << " = " << static_cast<const void*>(table[slot])
           << ", track Id = " << object_of(table[slot])->get_tracker_id();
      logger.log<warn>(line.str(), __FILE__, "track_report", __LINE__);
    }
  }
}

void xvcu_buffer_tracker::track_report(xvcu_logger& logger, const std::string& mess_context) {
  try {
    // Both table locks are held for the whole report, so its numbers belong to one moment.
    // Tracking and untracking take just one of them, which rules out a deadlock with this pair.
    std::lock_guard<std::mutex> dec_lock(dec_mutex);
    std::lock_guard<std::mutex> scl_lock(scl_mutex);
    std::ostringstream dec_head;
    dec_head << mess_context << "Decoder Pool Id = " << pool_id;
    report_table(logger, dec_head.str(), dec_slot_end, dec_sequence, dec_opaque_buffer, dec_opaque_slot);
    for (uint32_t k = 0; k < 8; ++k) {
      std::ostringstream head;
      head << mess_context << "Scaler Pool Id = " << pool_id << ", resolution index = " << k;
      if (scl_slot_end[k] != 0) {
        report_table(logger, head.str(), scl_slot_end[k], scl_sequence[k], scl_opaque_buffer[k], scl_opaque_slot[k]);
      } else if (k == 0 && logger.get_severity() <= info) {
        logger.log<info>(head.str() + ", no buffer tracked", __FILE__, "track_report", __LINE__);
      }
    }
  } catch (...) {
    // A report that cannot be built is cut short; it never fails the caller.
  }
}

// Pool id 0 selects all trackers; another id selects one, with -4 when it is not in the map. A
// return of 0 does not mean that nothing is out, as leaks show up only in the log. The map stays
// locked throughout, so get_buffer_tracker() waits for the report to end.
int32_t xvcu_buffer_tracker::leak_report(xvcu_logger& logger, const std::string& mess_context, int64_t poolID) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  try {
    if (poolID != 0) {
      auto found = map_tracker.find(static_cast<uint64_t>(poolID));
      if (found == map_tracker.end()) {
        if (logger.get_severity() <= error) {
          std::ostringstream line;
          line << mess_context << "PoolID = " << poolID << " is not registered as zero-copy";
          logger.log<error>(line.str(), __FILE__, "leak_report", __LINE__);
        }
        return -4;
      }
      found->second->track_report(logger, mess_context);
      return 0;
    }
    if (map_tracker.empty()) {
      if (logger.get_severity() <= warn)
        logger.log<warn>(mess_context + "No buffer tracker registered yet - No report", __FILE__, "leak_report",
                         __LINE__);
      return 0;
    }
    for (auto& entry : map_tracker) entry.second->track_report(logger, mess_context);
    return 0;
  } catch (...) {
    return -1;
  }
}

int32_t track_report(uint64_t poolID) {
  try {
    // A logger for this one call: console only, info level so that the totals appear, with time
    // stamps and colours.
    xvcu_logger logger(true, false, 32, info, true, true);
    return xvcu_buffer_tracker::leak_report(logger, "XBO Leak Report - ", static_cast<int64_t>(poolID));
  } catch (...) {
    return -1;
  }
}
