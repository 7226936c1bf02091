/*
 * Wraps an ObjectFile of kind Mapping as a movable owner of named memory. Creating and opening
 * fill in a request, acquire the file and put it behind impl_; a failed acquire gives nullopt and
 * leaves the reason to the result argument. The accessors ask the held file each time, so pointer
 * and size depend on impl_ being set.
 */
#include "platform/ipc/shared_memory.h"

#include <cassert>

#include "platform/ipc/object_file.h"

namespace plat {

struct SharedMemory::Impl {
  std::unique_ptr<ipc_detail::ObjectFile> file;
};

SharedMemory::SharedMemory() = default;
// Defaulted here rather than in the header because unique_ptr can delete Impl only where Impl is a
// complete type.
SharedMemory::~SharedMemory() = default;
SharedMemory::SharedMemory(SharedMemory&&) noexcept = default;
SharedMemory& SharedMemory::operator=(SharedMemory&&) noexcept = default;
SharedMemory::SharedMemory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<SharedMemory> SharedMemory::create(std::u16string_view name, std::size_t size, ObjectAccess access,
                                                 ErrorCode& result) {
  ipc_detail::ObjectFile::Request rq;
  rq.name = name;
  rq.kind = ipc_detail::ObjectKind::Mapping;
  rq.create = true;
  rq.dataSize = size;
  rq.access = access;
  auto file = ipc_detail::ObjectFile::acquire(rq, result);
  if (!file) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file);
  return SharedMemory(std::move(impl));
}

std::optional<SharedMemory> SharedMemory::open(std::u16string_view name, ErrorCode& result) {
  ipc_detail::ObjectFile::Request rq;
  rq.name = name;
  rq.kind = ipc_detail::ObjectKind::Mapping;
  auto file = ipc_detail::ObjectFile::acquire(rq, result);
  if (!file) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file);
  return SharedMemory(std::move(impl));
}

// A default-constructed or moved-from object has no impl_ and answers null here and 0 from size().
void* SharedMemory::data() const { return impl_ ? impl_->file->data() : nullptr; }
std::size_t SharedMemory::size() const { return impl_ ? static_cast<std::size_t>(impl_->file->dataSize()) : 0; }

std::atomic_ref<std::uint32_t> SharedMemory::word32(std::size_t offset) const {
  // In a 64-byte object the last offset accepted is 60.
  assert(impl_ && offset % 4 == 0 && offset + 4 <= size());
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(static_cast<char*>(data()) + offset));
}

}  // namespace plat
