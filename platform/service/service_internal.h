#pragma once
// Shared between the controlling side and the service side: the status
// record under run/services/, its lock, the control socket's name and the
// frames on it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/process.h"
#include "platform/service/service_control.h"

namespace plat::svc::detail {

// Environment variable that tells a started program which service it is.
inline constexpr const char* kServiceEnv = "TAMREL_SERVICE_NAME";

bool validName(std::u16string_view name);
std::u16string servicesKey();
std::u16string serviceKey(std::u16string_view name);

// File stem derived from the folded name: readable part plus a hash, so any
// name (blanks, dots, slashes refused earlier) makes a safe, unique file name.
std::string fileStem(std::u16string_view name);
std::filesystem::path recordDir();
// Abstract socket name (leading NUL included), unique per root and service.
std::string socketName(std::u16string_view name);

struct Record {
  StatusInfo status;
  ProcessIdentity identity;
  bool ready = false;  // the dispatcher listens
  std::vector<std::u16string> args;
};

// Serialises every change of one service's record (and install/uninstall).
class RecordLock {
 public:
  explicit RecordLock(std::u16string_view name);
  ~RecordLock();
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Raw record as written (no liveness check).
std::optional<Record> readRecord(std::u16string_view name);
bool writeRecord(std::u16string_view name, const Record& record);
void removeRecord(std::u16string_view name);
// Lets a service that runs as another user write its own record.
void grantRecordTo(std::u16string_view name, uid_t uid, gid_t gid);

// Record with liveness applied: a pending or running record whose process
// is gone is turned into stopped (1067) and written back. Takes the lock.
Record currentRecord(std::u16string_view name);

// Removes a deleted service's table entry once it no longer runs.
void finishPendingDelete(std::u16string_view name);

inline constexpr std::uint32_t kRequestMagic = 0x43565354;  // "TSVC"
inline constexpr std::uint32_t kReplyMagic = 0x52565354;    // "TSVR"

struct RequestHeader {
  std::uint32_t magic = kRequestMagic;
  std::uint32_t control = 0;
  std::uint32_t eventType = 0;
  std::uint32_t dataSize = 0;
};
static_assert(sizeof(RequestHeader) == 16);

struct Reply {
  std::uint32_t magic = kReplyMagic;
  std::uint32_t result = 0;
  StatusInfo status;
};
static_assert(sizeof(Reply) == 36);

// Accepted-controls bit a control needs; 0 when none is needed.
std::uint32_t acceptBitFor(std::uint32_t control);
bool isEventControl(std::uint32_t control);

// Timeouts (milliseconds); TAMREL_SERVICE_TIMEOUT_MS overrides both.
std::uint32_t connectTimeoutMs();
std::uint32_t replyTimeoutMs();

// Exact read/write on a socket with an overall time limit.
bool sendAll(int fd, const void* data, std::size_t size);
bool recvAll(int fd, void* data, std::size_t size, std::uint32_t timeoutMs);

}  // namespace plat::svc::detail
