// Failure injection, call counts, a bounded call journal and a misuse record,
// shared by the stand-ins. Each stand-in library owns one Registry (a
// function-local static) and calls enter() first in every entry it exports.
//
// One meaning for every argument, in every stand-in:
//   nth     the nth call of the entry counted from the arming (1 = the next
//           call). 0 is refused: nothing is armed and a misuse is recorded.
//   sticky  that call and every later call of the entry fail, until
//           clear_failures() or reset().
// Several failures may be pending for one entry; when two fall on the same
// call the one armed last wins.
#ifndef QARVO_SIMCOMMON_FAULTS_H
#define QARVO_SIMCOMMON_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simcommon {

class Registry {
 public:
  static constexpr size_t kDefaultJournalCapacity = 65536;

  explicit Registry(size_t journal_capacity = kDefaultJournalCapacity);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Arms a failure of entry (see above).
  void fail(std::string_view entry, uint32_t nth, int64_t result, bool sticky = false);
  // Counts a call of entry; the armed result when this call must fail.
  std::optional<int64_t> enter(std::string_view entry);
  // Calls of entry since the last reset, failed ones included.
  uint64_t count(std::string_view entry) const;
  // Calls of every entry since the last reset.
  uint64_t total_count() const;

  // The journal keeps the newest lines up to its capacity.
  void journal(std::string line);
  std::vector<std::string> journal_lines() const;
  // The journal as text, one line per call ending in '\n'. Copies at most
  // cap - 1 bytes and a terminating zero (nothing when cap is 0; out may then
  // be null); returns the full length.
  size_t journal_text(char* out, size_t cap) const;
  void clear_journal();

  void misuse(std::string message);
  uint64_t misuse_count() const;
  std::string last_misuse() const;

  // Drops every pending failure.
  void clear_failures();
  // Counts, journal, failures and misuse back to their starting state.
  void reset();

 private:
  struct Armed {
    uint64_t at;     // the call number (of its entry) that fails first
    int64_t result;
    bool sticky;
  };
  struct Entry {
    uint64_t calls = 0;
    std::vector<Armed> armed;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  uint64_t total_ = 0;
  size_t capacity_;
  std::deque<std::string> journal_;
  uint64_t misuse_count_ = 0;
  std::string last_misuse_;
};

// Copies text into a caller's buffer the way the control headers promise: at
// most cap - 1 bytes and a terminating zero; returns the full length.
size_t copy_out(std::string_view text, char* out, size_t cap);

}  // namespace simcommon

#endif
