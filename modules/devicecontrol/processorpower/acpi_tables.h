#pragma once
// A private copy of the machine's ACPI tables, found through a
// physical-memory accessor and looked up by signature.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/devicecontrol/hal/accessor_kinds.h"

class ACPIException : public std::runtime_error {
 public:
  explicit ACPIException(const std::string& message) : std::runtime_error(message) {}
};

struct ACPITableRecord {
  std::string signature;  // 4 bytes, or 8 for the root pointer
  std::vector<std::uint8_t> data;
  std::uint32_t length = 0;
  std::uint64_t address = 0;
};

class ACPITables {
 public:
  // Throws ACPIException when a table pointer that has to be followed is 0.
  // A null accessor gives an object without tables.
  explicit ACPITables(PhysicalMemoryAccessor* memory);
  ACPITables(const ACPITables&) = delete;
  ACPITables& operator=(const ACPITables&) = delete;

  const ACPITableRecord* GetTable(const std::string& signature) const;
  void GetTables(const std::string& signature, std::vector<const ACPITableRecord*>& out) const;

  // Every record in the order the tables were completed.
  const std::vector<std::unique_ptr<ACPITableRecord>>& Tables() const { return tables; }

  // Firmware data decides these lengths, so they are bounded.
  static constexpr std::uint32_t kHeaderLength = 36;
  static constexpr std::uint32_t kMaxTableLength = 4u << 20;
  static constexpr std::size_t kMaxTables = 1024;
  static constexpr int kMaxDepth = 16;

 private:
  void AddTable(std::uint64_t address, int depth);
  void AddRecord(std::unique_ptr<ACPITableRecord> record);
  bool Read(std::uint64_t address, void* destination, std::uint32_t count, std::uint32_t flag);

  PhysicalMemoryAccessor* memory;
  std::vector<std::unique_ptr<ACPITableRecord>> tables;
  std::multimap<std::string, ACPITableRecord*> bySignature;
  std::map<std::uint64_t, ACPITableRecord*> byAddress;
  std::set<std::uint64_t> visited;  // entered, completed or not: breaks loops
};
