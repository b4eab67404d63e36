// native/interrupt.cpp: the process's one interrupt hook.
#include "native/interrupt.hpp"

namespace native {

std::atomic<interrupt_check> interrupt_hook{nullptr};

}  // namespace native
