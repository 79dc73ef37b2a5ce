#include "tolvo/bridge/bridge_process.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "tolvo/bridge/command_loop.h"
#include "tolvo/bridge/frames.h"
#include "tolvo/bridge/login_reply.h"
#include "tolvo/bridge/notifications.h"
#include "tolvo/bridge/reply_lines.h"
#include "tolvo/bridge/session_commands.h"
#include "tolvo/bridge/start_up.h"
#include "tolvo/client/client_session.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/session_records.h"
#include "tolvo/core/util/console.h"
#include "tolvo/core/service/failure_text.h"

namespace tolvo::bridge {

namespace {

// gRPC's own lines go to the process logger (they would otherwise reach standard error and
// mix with the notification lines).
void grpc_log(gpr_log_func_args* args) {
  const int level = args->severity == GPR_LOG_SEVERITY_ERROR ? core::ERROR
                    : args->severity == GPR_LOG_SEVERITY_INFO ? core::INFO
                                                              : core::DEBUG;
  core::logger().log(level, "grpc", args->message ? args->message : "");
}

int fail(const std::string& description) {
  core::write_stderr(description + "\n");
  return 1;
}

}  // namespace

int run_bridge(int argc, char** argv) {
  prepare_standard_streams();
  gpr_set_log_function(grpc_log);
  std::vector<std::string> args(argv + 1, argv + argc);
  EarlyStart early = start_up_before_session(args, [](const Json& login) { core::ClientLoginInfo info(login); });
  if (early.exit_status) return *early.exit_status;

  // 10. The client session.
  std::unique_ptr<client::ClientSession> session;
  try {
    session = std::make_unique<client::ClientSession>(core::ClientLoginInfo(early.login));
  } catch (...) {
    try {
      send_reply_in_chunks(STDOUT_FILENO, json_line_text(error_reply("failed to create session", core::current_failure_text())));
    } catch (const std::exception& e) {
      return fail("cannot write the reply: " + core::failure_text(e));
    }
    return 0;
  }

  try {
    // 11-13. The account's tasks and datasets, newest first, in the bridge's login reply.
    LoginReplyBuild built = build_login_reply(session->id(), session->token(), session->account_id(),
                                              session->get_tasks(), session->get_all_datasets_meta());
    if (built.fatal) return fail(*built.fatal);
    if (built.plain_error) {
      write_plain_error_line(STDOUT_FILENO, *built.plain_error);
      return 0;
    }
    // 14-15.
    TLOG_INFO_AS("main", "login success: ------------------- task: " + std::to_string(built.task_count) +
                             " ------Dataset: " + std::to_string(built.dataset_count) + "-------------");
    send_reply_in_chunks(STDOUT_FILENO, json_line_text(*built.reply));

    // 16. Notifications; a subscription that throws ends the start with status 1.
    session->subscribe_change(on_data_change);
  } catch (const std::exception& e) {
    return fail("the start failed: " + core::failure_text(e));
  }

  // 17. The reader never ends on its own while the input is open: it is not joined.
  CommandQueue queue;
  std::thread(message_reading, STDIN_FILENO, std::ref(queue), FrameReaderSettings{}).detach();

  // 18. The loop; a logout and the end of input end the process alike.
  {
    CommandLoop loop(queue, session->token(), session_operations(*session), STDOUT_FILENO);
    loop.run();
  }
  // The triggers go first, or they would fill the change table until the next service start;
  // then the session (its monitor first; the dataset manager waits for its builders).
  session->unsubscribe_change();
  session.reset();
  std::_Exit(0);
}

}  // namespace tolvo::bridge
