#pragma once
// The change watch read by an event loop (see host/change_watch.hpp): kept
// apart so that the watch's own header stays free of Asio.
#include <boost/asio/any_io_executor.hpp>

#include "host/change_watch.hpp"

namespace quillmere::host::change_watch {

// From now on (once the loop has run the handler this posts) `loop` reads
// `watcher`'s queue whenever it is readable, and looks made on its thread
// read it only after a change of this process's own. `loop` must be an
// io_context run by one thread of its own whose requests reach the process
// through the descriptors of loops read this way (connections, pipes), not
// through a thread that posts them; it must not outlive `watcher`. False,
// with nothing changed, when `loop` is not an io_context or the watch has no
// inotify instance (its looks then read as before).
bool read_on(const boost::asio::any_io_executor& loop, Watcher& watcher = Watcher::shared());
// Ends what read_on started on `loop` (its wait, which would keep the loop
// running, is cancelled by a handler this posts); its looks read as before.
void stop_reading(const boost::asio::any_io_executor& loop, Watcher& watcher = Watcher::shared());

}  // namespace quillmere::host::change_watch
