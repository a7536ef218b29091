/*
 * Keeps secret bytes in an exactly sized heap block and sends destruction and move assignment
 * through one wiping routine; an empty buffer is a null pointer with size zero.
 */
#include "util/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <utility>

namespace util {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBuffer::SecretBuffer(std::string_view bytes) : size_(bytes.size()) {
  if (size_ != 0) {
    data_ = std::make_unique<char[]>(size_);
    std::memcpy(data_.get(), bytes.data(), size_);
  }
}

// Zeroing the source's size keeps it in step with the pointer, which the move leaves null.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this check a self-move would wipe the secret before moving it.
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { wipe(); }

SecretBuffer SecretBuffer::take(std::string& text) {
  SecretBuffer out(text);
  // The spare capacity may still hold the tail of a longer earlier value.
  wipe_bytes(text.data(), text.capacity());
  text.clear();
  return out;
}

SecretBuffer SecretBuffer::duplicate() const { return SecretBuffer(view()); }

void SecretBuffer::wipe() noexcept {
  wipe_bytes(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace util
