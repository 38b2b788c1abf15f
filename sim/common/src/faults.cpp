/*
 * Decides whether a named call must fail by comparing its running call number with the failures
 * armed for that name, and keeps the journal and misuse record beside those counts. Arming turns a
 * relative position into an absolute call number, which enter() later matches. One mutex guards
 * all the mutable state, and methods return copies, so no reference to it escapes.
 */
#include "simcommon/faults.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace simcommon {

Registry::Registry(size_t journal_capacity) : capacity_(journal_capacity) {}

void Registry::fail(std::string_view entry, uint32_t nth, int64_t result, bool sticky) {
  std::lock_guard lock(mutex_);
  if (nth == 0) {
    ++misuse_count_;
    last_misuse_ = "fail(" + std::string(entry) + "): nth 0 refused (calls count from 1)";
    return;
  }
  auto it = entries_.find(entry);
  if (it == entries_.end()) it = entries_.emplace(std::string(entry), Entry{}).first;
  // With 5 calls already counted, nth 2 arms call 7.
  it->second.armed.push_back(Armed{it->second.calls + nth, result, sticky});
}

std::optional<int64_t> Registry::enter(std::string_view entry) {
  std::lock_guard lock(mutex_);
  ++total_;
  auto it = entries_.find(entry);
  if (it == entries_.end()) it = entries_.emplace(std::string(entry), Entry{}).first;
  Entry& e = it->second;
  // The count rises before matching, so the first call is number 1 and failed calls are counted
  // too.
  const uint64_t call = ++e.calls;
  std::optional<int64_t> result;
  // Later arms win: scan all, keep the last match.
  for (const Armed& a : e.armed) {
    if (a.at == call || (a.sticky && a.at < call)) result = a.result;
  }
  // A one-shot that is due goes even when a later arm supplied the result; otherwise it would
  // linger without ever matching again.
  std::erase_if(e.armed, [call](const Armed& a) { return !a.sticky && a.at <= call; });
  return result;
}

uint64_t Registry::count(std::string_view entry) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry);
  return it == entries_.end() ? 0 : it->second.calls;
}

uint64_t Registry::total_count() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Registry::journal(std::string line) {
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return;
  if (journal_.size() == capacity_) journal_.pop_front();
  journal_.push_back(std::move(line));
}

std::vector<std::string> Registry::journal_lines() const {
  std::lock_guard lock(mutex_);
  return {journal_.begin(), journal_.end()};
}

size_t Registry::journal_text(char* out, size_t cap) const {
  std::string text;
  {
    // The lock covers only the snapshot; the caller's buffer is written after it is released.
    std::lock_guard lock(mutex_);
    size_t size = 0;
    for (const auto& line : journal_) size += line.size() + 1;
    text.reserve(size);
    for (const auto& line : journal_) {
      text += line;
      text += '\n';
    }
  }
  return copy_out(text, out, cap);
}

void Registry::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

void Registry::misuse(std::string message) {
  std::lock_guard lock(mutex_);
  ++misuse_count_;
  last_misuse_ = std::move(message);
}

uint64_t Registry::misuse_count() const {
  std::lock_guard lock(mutex_);
  return misuse_count_;
}

std::string Registry::last_misuse() const {
  std::lock_guard lock(mutex_);
  return last_misuse_;
}

void Registry::clear_failures() {
  std::lock_guard lock(mutex_);
  // Call counts stay, so a failure armed afterwards still counts from the present call.
  for (auto& [name, e] : entries_) e.armed.clear();
}

void Registry::reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  total_ = 0;
  journal_.clear();
  misuse_count_ = 0;
  last_misuse_.clear();
}

size_t copy_out(std::string_view text, char* out, size_t cap) {
  if (out != nullptr && cap > 0) {
    // Ten characters with cap 8 store 7 and a zero but return 10, which tells the caller the
    // buffer was too short.
    const size_t n = std::min(text.size(), cap - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size();
}

}  // namespace simcommon
