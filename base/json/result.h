// JSON readers answer with the program's one result type.
#pragma once

#include "base/result/result.h"

namespace hv::json {

using hv::Failure;
template <class T>
using Result = hv::Result<T>;

}  // namespace hv::json
