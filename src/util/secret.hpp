#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace util {

// Bytes that must not outlive their use: a heap buffer of exactly the secret's length, overwritten
// with zeros when it is freed (destroyed, assigned over or moved from). It is never copied
// implicitly; `duplicate` makes an independent copy. Nothing prints it.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  // Copies the bytes into a new buffer. The caller wipes its own copy if it has one.
  explicit SecretBuffer(std::string_view bytes);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  // Takes `text` over and wipes the string's bytes (its capacity included) afterwards.
  static SecretBuffer take(std::string& text);

  SecretBuffer duplicate() const;

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void wipe() noexcept;

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Overwrites the bytes with zeros in a way the compiler does not remove.
void wipe_bytes(void* data, std::size_t size) noexcept;

}  // namespace util
