/*
 * Moves tagged values and records between memory and the RPC byte stream, bringing values into one
 * canonical form on both sides. Writers that handle values normalise a copy and check its tags
 * before the first byte goes out, so the caller's data stays unchanged and a refusal leaves the
 * writer as it was. Readers normalise again, since the peer may not have done so, and report a bad
 * tag by failing the reader, so callers must check its state before using the result.
 */
#include "platform/ipc/ky_wire.h"

#include <cstring>

namespace plat::rpc {

namespace {

template <std::size_t N>
void terminate(char16_t (&text)[N]) {
  text[N - 1] = u'\0';
}

// Zeroes everything of the union after the first `used` bytes.
void clearAfter(_KYPropertyValue& v, std::size_t used) {
  // The union's arms share one start address, so stringValue reaches them all. `used` must not
  // exceed its size, or the unsigned subtraction would wrap to a huge count.
  auto* p = reinterpret_cast<std::uint8_t*>(&v.stringValue);
  std::memset(p + used, 0, sizeof v.stringValue - used);
}

// Sets the length on the wire, so both sides must agree on it: a KY_INT32 takes 4 bytes after its
// tag, a string its whole array however short the text. Callers check the tag first, because the
// default would treat a bad one as a string.
std::size_t armBytes(std::uint32_t type) {
  switch (type) {
    case KY_UINT32:
    case KY_INT32: return 4;
    case KY_UINT64:
    case KY_INT64: return 8;
    default: return sizeof(_KYPropertyValue::stringValue);
  }
}

}  // namespace

bool normalizeValue(_KYPropertyValue& v) {
  if (!isValidValueType(v.type)) return false;
  if (v.type == KY_STRING) {
    // Must come before the length is taken, which would otherwise run past an array without a
    // terminator.
    terminate(v.stringValue);
    std::size_t len = std::char_traits<char16_t>::length(v.stringValue);
    // Wipes old text behind the string so it is not sent along: "ab" keeps 4 bytes and the rest
    // becomes zero.
    clearAfter(v, len * sizeof(char16_t));
  } else {
    clearAfter(v, armBytes(v.type));
  }
  return true;
}

bool writeValue(Writer& w, const _KYPropertyValue& v) {
  _KYPropertyValue n = v;
  if (!normalizeValue(n)) return false;
  w.u32(n.type);
  w.bytes({reinterpret_cast<const std::uint8_t*>(&n.stringValue), armBytes(n.type)});
  return true;
}

void readValue(Reader& r, _KYPropertyValue& v) {
  // Cleared first, so each early return below leaves an all-zero value instead of a partly filled
  // one.
  std::memset(&v, 0, sizeof v);
  std::uint32_t type = r.u32();
  if (!r.ok()) return;
  if (!isValidValueType(type)) {
    r.fail();
    return;
  }
  auto b = r.bytes(armBytes(type));
  if (!r.ok()) return;
  v.type = static_cast<_KYValueType>(type);
  std::memcpy(&v.stringValue, b.data(), b.size());
  // The tag has already passed, so the result can be ignored; the call is for the string's
  // terminator and the unused bytes.
  normalizeValue(v);
}

bool writeRecord(Writer& w, const _KYPropertyInfo& r) {
  _KYPropertyInfo n = r;
  if (!normalizeValue(n.minValue) || !normalizeValue(n.maxValue) || !normalizeValue(n.stepValue)) return false;
  w.record(n);
  return true;
}

bool writeRecord(Writer& w, const _KYPossibleValue& r) {
  _KYPossibleValue n = r;
  if (!normalizeValue(n.value)) return false;
  w.record(n);
  return true;
}

// These five have no value tag to check and so cannot be refused. Their texts go out as they are;
// readRecord terminates them on arrival.
void writeRecord(Writer& w, const _KYModuleInfo& r) { w.record(r); }
void writeRecord(Writer& w, const _KYGroupInfo& r) { w.record(r); }
void writeRecord(Writer& w, const _KYProfileInfo& r) { w.record(r); }
void writeRecord(Writer& w, const _KYLocaleInfo& r) { w.record(r); }
void writeRecord(Writer& w, const _KYNotificationInfo& r) { w.record(r); }

void readRecord(Reader& rd, _KYPropertyInfo& r) {
  r = rd.record<_KYPropertyInfo>();
  // The chain stops at the first bad tag and leaves later values as they came. The texts are still
  // terminated, so even a rejected record holds bounded strings.
  if (!normalizeValue(r.minValue) || !normalizeValue(r.maxValue) || !normalizeValue(r.stepValue)) rd.fail();
  terminate(r.propertyName);
  terminate(r.propertyDescription);
  terminate(r.unitsString);
}

void readRecord(Reader& rd, _KYPossibleValue& r) {
  r = rd.record<_KYPossibleValue>();
  if (!normalizeValue(r.value)) rd.fail();
  terminate(r.friendlyName);
  terminate(r.friendlyDescription);
}

void readRecord(Reader& rd, _KYModuleInfo& r) {
  r = rd.record<_KYModuleInfo>();
  terminate(r.moduleName);
  terminate(r.moduleDescription);
}

void readRecord(Reader& rd, _KYGroupInfo& r) {
  r = rd.record<_KYGroupInfo>();
  terminate(r.groupName);
  terminate(r.groupDescription);
}

void readRecord(Reader& rd, _KYProfileInfo& r) {
  r = rd.record<_KYProfileInfo>();
  terminate(r.profileName);
  terminate(r.profileDescription);
}

void readRecord(Reader& rd, _KYLocaleInfo& r) {
  r = rd.record<_KYLocaleInfo>();
  terminate(r.localeName);
}

void readRecord(Reader& rd, _KYNotificationInfo& r) { r = rd.record<_KYNotificationInfo>(); }

}  // namespace plat::rpc
