// The frames that the host's own calls need, which the native paths leave them.
// A native path stands in for a call only where the host's call would have the
// frames it needs (guards/guard.h); a tree is written natively only where the host's
// writer, which recurses once per level, could write it within the frames it has
// left.
#pragma once

namespace host::native {

// The frames that a host's call needs around its own recursion.
constexpr int kFramesAround = 50;
// The deepest tree written natively: deeper trees go to the host's writer.
constexpr int kDeepest = 100;

}  // namespace host::native
