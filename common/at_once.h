// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <initializer_list>

namespace velkaro {

// Runs steps that need no order between them at the same time (the first on the caller's thread,
// the others on threads kept for it), so that the disk syncs they wait for are waited for
// together rather than one after the other. Returns once every step is over; the first failure,
// in the order given, is then thrown.
void at_once(std::initializer_list<std::function<void()>> steps);

}  // namespace velkaro
