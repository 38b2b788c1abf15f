// A byte text that holds a secret (a passphrase): its storage is wiped before
// it is given back, when the text is replaced and when it is destroyed.
#ifndef QARVO_SRT_SECRET_TEXT_H
#define QARVO_SRT_SECRET_TEXT_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qarvo::srt {

inline void wipeBytes(void* p, std::size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

// Wipes a buffer (a string or a vector) when the scope ends, also when it
// ends by an exception.
template <class Buffer>
class ScopedWipe {
 public:
  explicit ScopedWipe(Buffer& b) : b_(b) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { wipeBytes(b_.data(), b_.size() * sizeof(*b_.data())); }

 private:
  Buffer& b_;
};

template <class Alloc = std::allocator<char>>
class BasicSecretText {
 public:
  BasicSecretText() = default;
  explicit BasicSecretText(const Alloc& a) : alloc_(a) {}
  BasicSecretText(const BasicSecretText&) = delete;
  BasicSecretText& operator=(const BasicSecretText&) = delete;
  ~BasicSecretText() { release(); }

  void assign(std::string_view text) {
    release();
    if (text.empty()) return;
    data_ = std::allocator_traits<Alloc>::allocate(alloc_, text.size());
    size_ = text.size();
    for (std::size_t i = 0; i < size_; ++i) data_[i] = text[i];
  }
  void clear() { release(); }

  std::string_view view() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  void release() {
    if (!data_) return;
    wipeBytes(data_, size_);
    std::allocator_traits<Alloc>::deallocate(alloc_, data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  Alloc alloc_{};
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

using SecretText = BasicSecretText<>;

}  // namespace qarvo::srt

#endif
