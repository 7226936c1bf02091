/*
 * Ties leaving a critical section to scope exit, so an exception releases it too.
 */
#include "common/named_lock.h"

NamedLock::NamedLock(std::u16string_view holderName, plat::CriticalSection* section)
    : section_(section), holderName_(holderName) {
  if (section_ != nullptr) section_->enter();
}

NamedLock::~NamedLock() {
  if (section_ != nullptr) section_->leave();
}
