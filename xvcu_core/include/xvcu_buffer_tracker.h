// Counts the zero-copy device frames of one resource pool while they are out,
// and reports the ones never released. One tracker per pool id per process,
// shared by every session of that pool.
#ifndef XVCU_BUFFER_TRACKER_H
#define XVCU_BUFFER_TRACKER_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "xvcu_core_vid.h"
#include "xvcu_logger.h"

enum opaque_type : uint32_t { decode = 0, scaler = 1, unknown = 2 };

class XVCU_CORE_API xvcu_buffer_tracker : public std::enable_shared_from_this<xvcu_buffer_tracker> {
 public:
  explicit xvcu_buffer_tracker(uint64_t in_pool_id);
  virtual ~xvcu_buffer_tracker();

  // The tracker of this pool, made and registered on first use. Empty only
  // when memory runs out.
  static std::shared_ptr<xvcu_buffer_tracker> get_buffer_tracker(uint64_t in_pool_id);

  // 0 when tracked; -1 for a handle already tracked, a type other than
  // decode and scaler, a scaler index above 7, a full table or a failed
  // allocation.
  int32_t track_buffer(opaque_type type, xvcu_opaque_object* buffer, uint64_t res_index);
  // 0 when the handle's slot was freed (the handle then holds no slot and no
  // tracker); -1 when it holds none, an invalid one, or one that is not its own.
  int32_t untrack_buffer(xvcu_opaque_object* buffer);
  void track_report(xvcu_logger& logger, const std::string& mess_context);
  // 0, or -4 when poolID is not 0 and not registered.
  static int32_t leak_report(xvcu_logger& logger, const std::string& mess_context, int64_t poolID);

  uint64_t get_pool_id() const { return pool_id; }

 private:
  void report_table(xvcu_logger& logger, const std::string& head, uint32_t slot_end, uint64_t sequence,
                    const std::vector<xvcu_opaque_object*>& table, const std::queue<uint32_t>& free_slots);

  uint64_t dec_sequence = 0;
  uint64_t pool_id;
  uint32_t dec_slot_end = 0;
  std::array<uint32_t, 8> scl_slot_end{};
  std::array<uint64_t, 8> scl_sequence{};
  std::mutex dec_mutex;
  std::mutex scl_mutex;
  std::vector<xvcu_opaque_object*> dec_opaque_buffer;
  std::queue<uint32_t> dec_opaque_slot;
  std::array<std::vector<xvcu_opaque_object*>, 8> scl_opaque_buffer;
  std::array<std::queue<uint32_t>, 8> scl_opaque_slot;

  static std::map<uint64_t, std::shared_ptr<xvcu_buffer_tracker>> map_tracker;
  static std::mutex pool_mutex;
};

// Logs the leak report of one pool (or of all pools for 0) to the console and
// returns the report's status.
XVCU_CORE_C int32_t track_report(uint64_t poolID);

#endif
