#pragma once
// The base library: the small tools every layer shares, one copy each.
//   thread.h      named threads with a top-level catch
//   channel.h     channels with close and timed receive
//   reply.h       one-shot replies with a time-out
//   clock.h       injectable monotonic/wall clocks, a manual one for tests
//   utf8.h        UTF-8 validation, decoding and encoding
//   uuid.h        version 4 UUIDs from the OS random source
//   file_read.h   bounded whole-file reads that never block on a FIFO
//   file_write.h  whole-file writes, atomic replacement, opening without following links
//   log_sink.h    where base's own messages go
//   task.h        a move-only job for work channels
//   version.h     the program's version (CMake's project version)

#include "base/ascii.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/log_sink.h"
#include "base/reply.h"
#include "base/task.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "base/version.h"
