#pragma once
// The bridge's change callback: one notification line on standard error per batch.
#include "tolvo/core/service/session_records.h"

namespace tolvo::bridge {

// Writes the ServerNotification of `update` as one line under stderr_mutex(). Never throws: a
// failure is logged as "failed to create notification: …" and the batch dropped (a monitor
// would otherwise deliver it again with every later batch); a failed write is dropped.
void on_data_change(const core::ServerDataUpdate& update) noexcept;

}  // namespace tolvo::bridge
