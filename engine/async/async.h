#pragma once
// The engine's async kit on Boost.Asio coroutines.
#include "engine/async/blocking.h"
#include "engine/async/broadcast.h"
#include "engine/async/cancel.h"
#include "engine/async/channel.h"
#include "engine/async/notify.h"
#include "engine/async/oneshot.h"
#include "engine/async/semaphore.h"
#include "engine/async/spawn.h"
