#pragma once
// Named shared memory of a fixed size (a file mapping and its one view),
// zero-filled when it comes into being. Lives while some process holds it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/core/errors.h"
#include "platform/ipc/object_name.h"

namespace plat {

class SharedMemory {
 public:
  SharedMemory();
  ~SharedMemory();
  SharedMemory(SharedMemory&&) noexcept;
  SharedMemory& operator=(SharedMemory&&) noexcept;

  // Creates `size` bytes, or maps the existing object (result 183; its size
  // stays what its creator chose). Failures: 87 for size 0, 6 when the name
  // holds another kind of object, 123, 5.
  static std::optional<SharedMemory> create(std::u16string_view name, std::size_t size, ObjectAccess access,
                                            ErrorCode& result);
  // Maps an existing object; 2 when there is none.
  static std::optional<SharedMemory> open(std::u16string_view name, ErrorCode& result);

  bool valid() const { return impl_ != nullptr; }
  void* data() const;
  std::size_t size() const;

  // Interlocked access to a 32-bit word of the memory (4-byte aligned offset
  // inside the object).
  std::atomic_ref<std::uint32_t> word32(std::size_t offset) const;

  struct Impl;

 private:
  explicit SharedMemory(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
