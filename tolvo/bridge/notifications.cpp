#include "tolvo/bridge/notifications.h"

#include "tolvo/bridge/reply_lines.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/failure_text.h"

namespace tolvo::bridge {

void on_data_change(const core::ServerDataUpdate& update) noexcept {
  try {
    core::ServerNotification notification(Json{{"type", "update"}}, {{"body", &update}});
    write_notification_line(notification.to_json(true));
  } catch (...) {
    // Logged after the lock is gone: the logger's last resort takes it too.
    TLOG_ERROR("failed to create notification: " + core::current_failure_text());
  }
}

}  // namespace tolvo::bridge
