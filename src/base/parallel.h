#pragma once

#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace base {

// The one bounded worker pool: runs fn(ctx, i) for every i in [0, n) on at most `workers`
// threads (never more than n), taking indexes in order. The first error that fn returns
// cancels the context the other calls see, and is returned once every thread has ended;
// when the caller's ctx ends first, its error is returned unwrapped. A machine that refuses
// to start more threads gets the work done by the ones that did start, or by the caller.
// fn is called from several threads at once and must guard what it shares.
Error ParallelFor(const Context& ctx, size_t n, size_t workers,
                  const std::function<Error(const Context& ctx, size_t i)>& fn);

}  // namespace base
