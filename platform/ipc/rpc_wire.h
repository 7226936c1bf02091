#pragma once
// Marshalling for local RPC: little-endian bytes, written by Writer and read
// back by Reader with bounds checks. A Reader that runs out of bytes or meets
// a malformed item goes into the failed state and answers zeros from then
// on; the caller checks ok()/done() once after reading everything.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ky_guid.h"

namespace plat::rpc {

static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

class Writer {
 public:
  void u8(std::uint8_t v) { put(&v, 1); }
  void u16(std::uint16_t v) { put(&v, 2); }
  void u32(std::uint32_t v) { put(&v, 4); }
  void i32(std::int32_t v) { put(&v, 4); }
  void u64(std::uint64_t v) { put(&v, 8); }
  void i64(std::int64_t v) { put(&v, 8); }
  void guid(const GUID& g) { put(&g, sizeof g); }
  void bytes(std::span<const std::uint8_t> b) { put(b.data(), b.size()); }
  // A fixed record, byte for byte.
  template <typename T>
  void record(const T& r) {
    static_assert(std::is_trivially_copyable_v<T>);
    put(&r, sizeof r);
  }
  // A fixed text of `capacity` units; the last unit is always a terminator.
  // False (nothing written) when the text does not fit with its terminator.
  bool fixedText(std::u16string_view text, std::size_t capacity);
  // A conformant byte buffer: its length, then the bytes. False (nothing
  // written) when it is longer than `maxBytes`.
  bool conformantBytes(std::span<const std::uint8_t> b, std::uint32_t maxBytes);

  const std::vector<std::uint8_t>& buffer() const { return buf_; }
  std::vector<std::uint8_t>& buffer() { return buf_; }
  std::size_t size() const { return buf_.size(); }
  void clear() { buf_.clear(); }

 private:
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  std::vector<std::uint8_t> buf_;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t u8() { return get<std::uint8_t>(); }
  std::uint16_t u16() { return get<std::uint16_t>(); }
  std::uint32_t u32() { return get<std::uint32_t>(); }
  std::int32_t i32() { return get<std::int32_t>(); }
  std::uint64_t u64() { return get<std::uint64_t>(); }
  std::int64_t i64() { return get<std::int64_t>(); }
  GUID guid() { return get<GUID>(); }
  template <typename T>
  T record() {
    static_assert(std::is_trivially_copyable_v<T>);
    return get<T>();
  }
  // `n` raw bytes; an empty span (and failure) when fewer are left.
  std::span<const std::uint8_t> bytes(std::size_t n);
  // A fixed text of `capacity` units into `dst`, terminated whatever the
  // sender put in its last unit.
  void fixedText(char16_t* dst, std::size_t capacity);
  // A conformant byte buffer; failure when its length is above `maxBytes`.
  std::span<const std::uint8_t> conformantBytes(std::uint32_t maxBytes);

  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  // Everything was read, and nothing is left over.
  bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  template <typename T>
  T get() {
    T v{};
    if (!ok_ || data_.size() - pos_ < sizeof(T)) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace plat::rpc
