// How many times longer the sanitizer builds take for the same work. A time limit a test sets
// for the code under test (a login limit, a ping interval), which that code must keep to on a
// loaded machine, is multiplied by it; waits for what the limit causes derive from the limit.
#pragma once

namespace iscsilib::fakes {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned int kSlowdown = 5;
#else
constexpr unsigned int kSlowdown = 1;
#endif

}  // namespace iscsilib::fakes
