#pragma once
// The desktop's pointer settings and state, as the player page asks for them.
#include <cstdint>

namespace hv::input {

// The double-click interval in milliseconds; 0 when there is no display.
std::uint32_t double_click_time_ms();
// Whether the primary pointer button is held down now. X maps swapped
// buttons before clients see them, so button 1 is the primary one.
bool primary_button_down();

}  // namespace hv::input
