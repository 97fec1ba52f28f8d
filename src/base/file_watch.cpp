/*
 * Publishes one process-wide watch through an atomic pointer that doesn't own it.
 */
#include "base/file_watch.h"

#include <atomic>

namespace base {

namespace {
std::atomic<FileWatch*> current{nullptr};
}  // namespace

// Pairs with SetFileWatch's release store, so a reader sees the watch fully built.
FileWatch* CurrentFileWatch() { return current.load(std::memory_order_acquire); }

void SetFileWatch(FileWatch* watch) { current.store(watch, std::memory_order_release); }

void NoteNamesChanged() {
  if (FileWatch* w = CurrentFileWatch()) w->NamesChanged();
}

}  // namespace base
