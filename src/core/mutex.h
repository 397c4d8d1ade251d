// Thread-safety annotations for clang's -Wthread-safety; empty elsewhere.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZARVO_TSA(x) __attribute__((x))
#else
#define ZARVO_TSA(x)
#endif

#define GUARDED_BY(x) ZARVO_TSA(guarded_by(x))
#define REQUIRES(...) ZARVO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZARVO_TSA(locks_excluded(__VA_ARGS__))

namespace zarvo {

// std::mutex with a capability attribute, so clang can check GUARDED_BY members.
class ZARVO_TSA(capability("mutex")) Mutex {
 public:
  void lock() ZARVO_TSA(acquire_capability()) { m_.lock(); }
  void unlock() ZARVO_TSA(release_capability()) { m_.unlock(); }
  bool try_lock() ZARVO_TSA(try_acquire_capability(true)) { return m_.try_lock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

}  // namespace zarvo
