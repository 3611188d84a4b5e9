// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// State that lives for one run of a program and is kept process-wide, one named struct
// per subsystem. Each piece is registered where it is defined, and reset_run_scoped()
// puts every registered piece back as a new process has it: destroyed and constructed
// again in place, so that a piece holding pointers into itself gets them anew, and a new
// piece of state needs no entry in a list kept elsewhere. Tests and fuzz targets run
// several runs in one process.
#pragma once

#include <memory>
#include <vector>

namespace pelmora {

namespace detail {
struct RunScopedPiece {
  void* object;
  void (*reset)(void*);
};
inline std::vector<RunScopedPiece>& run_scoped_pieces() {
  static std::vector<RunScopedPiece> pieces;
  return pieces;
}
}  // namespace detail

// Registers `object` (of static storage duration, defined before this call in its file).
// Returns true, so that a namespace-scope constant can make the call.
template <class T>
bool run_scoped(T& object) {
  detail::run_scoped_pieces().push_back({&object, [](void* p) {
                                           T* t = static_cast<T*>(p);
                                           std::destroy_at(t);
                                           std::construct_at(t);
                                         }});
  return true;
}

// Puts every registered piece back to its start-of-run value, in the order registered.
inline void reset_run_scoped() {
  for (const detail::RunScopedPiece& piece : detail::run_scoped_pieces()) piece.reset(piece.object);
}

}  // namespace pelmora
