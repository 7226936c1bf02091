/*
 * Packs and unpacks the items that need a capacity or length check; Writer reports a misfit per
 * call, while Reader's failure sticks.
 */
#include "platform/ipc/rpc_wire.h"

namespace plat::rpc {

bool Writer::fixedText(std::u16string_view text, std::size_t capacity) {
  if (capacity == 0 || text.size() >= capacity) return false;
  put(text.data(), text.size() * sizeof(char16_t));
  std::size_t pad = (capacity - text.size()) * sizeof(char16_t);
  buf_.insert(buf_.end(), pad, 0);
  return true;
}

bool Writer::conformantBytes(std::span<const std::uint8_t> b, std::uint32_t maxBytes) {
  if (b.size() > maxBytes) return false;
  u32(static_cast<std::uint32_t>(b.size()));
  bytes(b);
  return true;
}

std::span<const std::uint8_t> Reader::bytes(std::size_t n) {
  // `pos_` stays within the data, so the subtraction cannot wrap, whereas `pos_ + n` could for a
  // huge `n`.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

void Reader::fixedText(char16_t* dst, std::size_t capacity) {
  auto b = bytes(capacity * sizeof(char16_t));
  if (b.empty() || capacity == 0) {
    if (capacity) std::memset(dst, 0, capacity * sizeof(char16_t));
    return;
  }
  std::memcpy(dst, b.data(), b.size());
  dst[capacity - 1] = u'\0';
}

std::span<const std::uint8_t> Reader::conformantBytes(std::uint32_t maxBytes) {
  std::uint32_t n = u32();
  if (!ok_ || n > maxBytes) {
    ok_ = false;
    return {};
  }
  // A length of 0 also gives an empty span but leaves `ok_` true, so only `ok()` tells it from a
  // failure.
  return bytes(n);
}

}  // namespace plat::rpc
