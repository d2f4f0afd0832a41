#include "printing/print_cfg_change.hpp"

namespace kv {

AsyncLock& print_cfg_lock() {
    static AsyncLock lock;
    return lock;
}

}  // namespace kv
