// Shared by the settings units: scoped reader-writer locking.
// Include after defining VORN_LOG_UNIT and including "vorn/debug.h".
#ifndef VORN_RW_LOCK_PRIVATE_H
#define VORN_RW_LOCK_PRIVATE_H

#include <pthread.h>

#include <cstring>

#include "vorn/settings.h"

// Holds `lock` for the scope when it could be taken; check held().
class SettingsLock {
  public:
    enum Mode { kRead, kWrite };

    SettingsLock(pthread_rwlock_t *lock, Mode mode) : lock_(lock) {
        int rc = mode == kRead ? pthread_rwlock_rdlock(lock) : pthread_rwlock_wrlock(lock);
        held_ = rc == 0;
        if (!held_)
            VORN_LOG_ONCE(VORN_MODULE_SETTINGS, VORN_DEBUG_ERROR, "Cannot acquire mutex: %s", std::strerror(rc));
    }
    ~SettingsLock() {
        if (held_) pthread_rwlock_unlock(lock_);
    }
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;

    bool held() const { return held_; }

  private:
    pthread_rwlock_t *lock_;
    bool held_;
};

#endif
