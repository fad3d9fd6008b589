/*
 * Change notice for the files and directories the TLS layer keeps what it read from (trust
 * directories, configuration files), so that a cache need not look at each of them on every
 * connection: one process-wide inotify instance, and a counter that every change to a watched
 * path advances.
 *
 * A cache takes `sslwatch::epoch()`, watches its paths, takes its stamp (sslstamp.h) and
 * keeps the epoch with it; while `epoch()` still returns that value, nothing it watched has
 * changed since. `epoch()` reads the pending events first, so a change made before the call
 * returned is seen by it. A change to a path that cannot be watched is not reported: a cache
 * whose `watch` failed keeps taking its stamp every time. Any event, an overflow of the
 * queue and a fork (the child does not share the parent's queue) advance the counter, so a
 * change is never missed; a change elsewhere only costs one stamp more. Thread-safe.
 */
#ifndef SSLWATCH_H
#define SSLWATCH_H

#include <string>

namespace sslwatch {

/* The counter, after the pending events are read. */
unsigned long long epoch();

/* Watches path (an absolute one; links along it followed): the names along it (a directory
 * on the way, or the path itself, created, removed, renamed or replaced; a directory on the
 * way that only changes its mode is not seen), the path itself and,
 * for a directory, what happens to its entries. A path that does not exist is watched for its
 * creation. With entries, a directory that holds a symbolic link is refused (its target may
 * change out of sight). False when the path cannot be watched (refused, a relative path, or
 * inotify fails). */
bool watch(const std::string &path, bool entries);

}  // namespace sslwatch

#endif /* SSLWATCH_H */
