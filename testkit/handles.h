#pragma once

// Handles: how many file descriptors (Linux) or handles (Windows) this process holds, so that a
// test can tell that a call closed everything it opened.

namespace varnel_testkit {

// Throws std::runtime_error where the count cannot be taken: a check that compared 0 with 0
// would pass whatever the library left open.
long open_handle_count();

} // namespace varnel_testkit
