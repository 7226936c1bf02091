#pragma once
// Elements of the range lock tables: an inclusive range [start, end] held
// by one owner, shared or exclusive (bit 0 of the lock type).
#include <cstdint>

namespace calvane {

class RangeResource {
 public:
  RangeResource() = default;
  RangeResource(std::uint32_t start, std::uint32_t end, std::uint32_t owner, std::uint8_t lockType)
      : start_(start), end_(end), owner_(owner), lockType_(lockType) {}
  virtual ~RangeResource() = default;
  RangeResource(const RangeResource&) = default;
  RangeResource& operator=(const RangeResource&) = default;

  virtual std::uint32_t Owner() const { return owner_; }
  virtual std::uint8_t LockType() const { return lockType_; }
  virtual bool IsExclusive() const { return (lockType_ & 1u) != 0; }
  virtual bool StartsNoLaterThanEndOf(const RangeResource& other) const { return other.end_ >= start_; }
  virtual bool StartsNoLaterThanStartOf(const RangeResource& other) const { return other.start_ >= start_; }
  virtual void SwapBounds() {
    const std::uint32_t s = start_;
    start_ = end_;
    end_ = s;
  }

  std::uint32_t start() const { return start_; }
  std::uint32_t end() const { return end_; }
  // Ranges of one group may conflict; other groups never do.
  std::uint32_t group() const { return group_; }

 protected:
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
  std::uint32_t owner_ = 0;
  std::uint8_t lockType_ = 0;
  std::uint32_t group_ = 0;
};

// A range of one PCI function's configuration space.
class PCIResource : public RangeResource {
 public:
  PCIResource() = default;
  PCIResource(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint32_t start,
              std::uint32_t end, std::uint32_t owner, std::uint8_t lockType)
      : RangeResource(start, end, owner, lockType), bus_(bus), device_(device), function_(function) {
    group_ = (std::uint32_t{bus} << 16) | (std::uint32_t{device} << 8) | function;
  }

  std::uint8_t bus() const { return bus_; }
  std::uint8_t device() const { return device_; }
  std::uint8_t function() const { return function_; }

 private:
  std::uint8_t bus_ = 0;
  std::uint8_t device_ = 0;
  std::uint8_t function_ = 0;
};

}  // namespace calvane
