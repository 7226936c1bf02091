#pragma once
// Model-specific register access on one logical processor.
#include <cstdint>
#include <memory>

#include "modules/devicecontrol/hal/cpu_topology.h"
#include "modules/devicecontrol/hal/orv_io_interface.h"

class MSR {
 public:
  virtual ~MSR() = default;
  virtual MSR* Clone() const = 0;
  virtual void SetProcessor(const ProcessorRecord* processor) = 0;
  // The fourth and fifth arguments are unused. Unless noAffinity is set or no
  // processor is set, the calling thread runs the access pinned to the
  // processor. False when the access could not be made on that processor
  // or the processor refused it; a failed read gives 0 in both halves.
  virtual bool Read(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, std::uint32_t, std::uint32_t,
                    bool noAffinity) = 0;
  virtual bool Write(std::uint32_t msr, std::uint32_t high, std::uint32_t low, std::uint32_t, std::uint32_t,
                     bool noAffinity) = 0;
  virtual bool Reserved() = 0;
};

// Through the hardware I/O driver. Constructors open the driver and throw
// std::runtime_error("ORV IO Driver failed to load.") when they cannot.
class MSR_win_orvio : public MSR {
 public:
  MSR_win_orvio();
  explicit MSR_win_orvio(const ProcessorRecord* processor);
  MSR_win_orvio(const MSR_win_orvio& other);  // same processor, its own driver handle
  MSR_win_orvio& operator=(const MSR_win_orvio&) = delete;
  ~MSR_win_orvio() override;

  MSR* Clone() const override;
  void SetProcessor(const ProcessorRecord* processor) override { this->processor = processor; }
  bool Read(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, std::uint32_t, std::uint32_t,
            bool noAffinity) override;
  bool Write(std::uint32_t msr, std::uint32_t high, std::uint32_t low, std::uint32_t, std::uint32_t,
             bool noAffinity) override;
  bool Reserved() override { return false; }

  const ProcessorRecord* Processor() const { return processor; }

 private:
  std::unique_ptr<Orv_IO_Interface> io;
  const ProcessorRecord* processor = nullptr;
};
