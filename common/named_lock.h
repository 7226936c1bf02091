#pragma once
// A scoped lock that carries its holder's name, over a re-entrant critical
// section of the platform layer.
#include <string>
#include <string_view>

#include "platform/core/critical_section.h"

// A critical section with a name of its own, for diagnosis.
class NamedCriticalSection : public plat::CriticalSection {
 public:
  explicit NamedCriticalSection(std::u16string name) : name_(std::move(name)) {}
  const std::u16string& name() const { return name_; }

 private:
  const std::u16string name_;
};

class NamedLock {
 public:
  // Enters `section` (re-entrant on the same thread); the destructor leaves
  // it. A null section locks nothing.
  NamedLock(std::u16string_view holderName, plat::CriticalSection* section);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  const std::u16string& holderName() const { return holderName_; }

 private:
  plat::CriticalSection* section_;
  std::u16string holderName_;
};
