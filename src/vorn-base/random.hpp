// Random fractions for jitter: uniform in [0, 1) from the calling thread's own generator, seeded
// from the system's entropy, so that concurrent callers share no state and take no lock.
#pragma once

#include <functional>

namespace vorn {

// 52 random bits as the fraction of a number in [1, 2), minus 1: uniform in [0, 1).
double thread_fraction();

// Where a component draws its fractions; tests inject a fixed sequence.
using FractionSource = std::function<double()>;

}  // namespace vorn
