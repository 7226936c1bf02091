#pragma once
// Readers of the performance-state packages (_PSS and XPSS objects) in the
// DSDT and SSDTs, decoded from a small subset of the AML encoding.
#include <cstdint>
#include <vector>

#include "modules/devicecontrol/processorpower/acpi_tables.h"

struct PssEntry {
  std::uint32_t coreFrequency = 0;  // MHz
  std::uint32_t power = 0;          // mW
  std::uint32_t transitionLatency = 0;
  std::uint32_t busMasterLatency = 0;
  std::uint32_t control = 0;
  std::uint32_t status = 0;
};
static_assert(sizeof(PssEntry) == 24);

struct XpssEntry {
  std::uint32_t coreFrequency = 0;
  std::uint32_t power = 0;
  std::uint32_t transitionLatency = 0;
  std::uint32_t busMasterLatency = 0;
  std::vector<std::uint8_t> control;
  std::vector<std::uint8_t> status;
  std::vector<std::uint8_t> controlMask;
  std::vector<std::uint8_t> statusMask;
};

class PSS {
 public:
  virtual ~PSS() = default;
  // 0 and a copy of the package; -1 (out untouched) when there is none.
  virtual int GetPackage(const std::uint32_t& index, std::vector<PssEntry>& out) const = 0;
};

class PSS_generic : public PSS {
 public:
  explicit PSS_generic(const ACPITables& tables);
  int GetPackage(const std::uint32_t& index, std::vector<PssEntry>& out) const override;
  std::size_t PackageCount() const { return packages.size(); }

 private:
  std::vector<std::vector<PssEntry>> packages;
};

class XPSS {
 public:
  virtual ~XPSS() = default;
  virtual int GetPackage(const std::uint32_t& index, std::vector<XpssEntry>& out) const = 0;
};

class XPSS_generic : public XPSS {
 public:
  explicit XPSS_generic(const ACPITables& tables);
  int GetPackage(const std::uint32_t& index, std::vector<XpssEntry>& out) const override;
  std::size_t PackageCount() const { return packages.size(); }

 private:
  std::vector<std::vector<XpssEntry>> packages;
};
