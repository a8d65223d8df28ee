// One call on a host record found by its handle: the record pinned and its
// mutex held for the length of the call. Host files and searches are used
// this way; callers use one handle from one thread at a time, so the mutex
// costs no waiting, and a close that races a call on the same handle waits
// for it instead of pulling the record's descriptor away.
#ifndef QUORVEL_HOST_HANDLE_CALL_H
#define QUORVEL_HOST_HANDLE_CALL_H

#include <cstdint>
#include <memory>
#include <mutex>

#include "host/handles.h"

namespace quorvel {

// T names its kind as T::kKind, has a std::mutex named mutex, and says by
// open() whether it still reaches its OS object.
template <class T>
class HandleCall {
 public:
  explicit HandleCall(uint32_t handle) : record_(HandleGet<T>(handle)) {
    if (record_) lock_ = std::unique_lock<std::mutex>(record_->mutex);
  }
  // False when the handle names no such record or the record is closed.
  bool open() const { return record_ && record_->open(); }
  T* get() const { return record_.get(); }
  T* operator->() const { return record_.get(); }

 private:
  std::shared_ptr<T> record_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quorvel

#endif  // QUORVEL_HOST_HANDLE_CALL_H
