/*
 * Wraps a heap-allocated event that lives as long as the object and forwards set, reset and query
 * calls to it.
 */
#pragma once
// CEventEx: owns one manual-reset, initially non-signalled event.
#include <memory>

#include "platform/service/service_wait.h"

class CEventEx {
 public:
  CEventEx() : handle(std::make_unique<ManualResetEvent>()) {}
  virtual ~CEventEx() = default;
  CEventEx(const CEventEx&) = delete;
  CEventEx& operator=(const CEventEx&) = delete;

  void Set() { handle->Set(); }
  void Reset() { handle->Reset(); }
  bool IsSet() const { return handle->IsSet(); }
  // The reference is valid only while this object lives.
  ManualResetEvent& Event() { return *handle; }

 private:
  std::unique_ptr<ManualResetEvent> handle;
};
