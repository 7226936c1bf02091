#pragma once
// Marshalling of the shared records for the engine's RPC interface.
// Texts arrive terminated whatever the sender put in their last unit; a
// value's tag outside 0-4 cannot be marshalled (the call fails with 1733 on
// the sending side, 1783 when it arrives from a peer anyway).
#include "ky_types.h"
#include "platform/ipc/rpc_wire.h"

namespace plat::rpc {

// The tag, then the selected arm only. False (nothing written) for a bad tag.
bool writeValue(Writer& w, const _KYPropertyValue& v);
// Unused bytes of the union come back zero; a bad tag fails the reader.
void readValue(Reader& r, _KYPropertyValue& v);

// Records with values inside: false (nothing written) when one of them has a bad tag.
bool writeRecord(Writer& w, const _KYPropertyInfo& r);
bool writeRecord(Writer& w, const _KYPossibleValue& r);
void writeRecord(Writer& w, const _KYModuleInfo& r);
void writeRecord(Writer& w, const _KYGroupInfo& r);
void writeRecord(Writer& w, const _KYProfileInfo& r);
void writeRecord(Writer& w, const _KYLocaleInfo& r);
void writeRecord(Writer& w, const _KYNotificationInfo& r);

void readRecord(Reader& rd, _KYPropertyInfo& r);
void readRecord(Reader& rd, _KYPossibleValue& r);
void readRecord(Reader& rd, _KYModuleInfo& r);
void readRecord(Reader& rd, _KYGroupInfo& r);
void readRecord(Reader& rd, _KYProfileInfo& r);
void readRecord(Reader& rd, _KYLocaleInfo& r);
void readRecord(Reader& rd, _KYNotificationInfo& r);

// A value with its unused union bytes zeroed and a string value terminated;
// false for a bad tag.
bool normalizeValue(_KYPropertyValue& v);

}  // namespace plat::rpc
