"""An independent client of the client endpoint, on Debian's grpcio and protobuf.

Usage: client_endpoint_client.py STUBS_DIR PORT

STUBS_DIR holds client_api_pb2.py and client_api_pb2_grpc.py, generated from our own
client_api.proto. The script logs in, creates a task of the demo engine's schema, aborts it once
the engine runs it, deletes it, and checks the codes, messages and body forms of the replies.
Prints one line per step; exits 0 when every check passed, 1 at the first failed one.
"""
import sys
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402

import client_api_pb2 as api  # noqa: E402
import client_api_pb2_grpc as api_grpc  # noqa: E402


def check(condition, what):
    if not condition:
        print("FAILED: " + what, flush=True)
        sys.exit(1)
    print("ok: " + what, flush=True)


def request(token, body):
    message = api.ClientRequest(token=token)
    message.body.update(body)
    return message


def body_of(reply):
    return json_format.MessageToDict(reply.body) if reply.HasField("body") else None


def main():
    channel = grpc.insecure_channel("127.0.0.1:" + sys.argv[2])
    stub = api_grpc.ClientServiceStub(channel)

    reply = stub.login(request("", {}), timeout=60)
    body = body_of(reply)
    check(reply.code == 0 and reply.message == "Login Success", "login answers Login Success")
    check(body is not None and sorted(body) == ["account_id", "client_id", "service_code", "session_id",
                                               "session_token"], "the login reply holds its five entries")
    token = body["session_token"]

    reply = stub.login(request("", {"account": {"email": 3}}), timeout=60)
    check(reply.code == -1 and reply.message == "Invalid login request" and not reply.HasField("body"),
          "an invalid login has no body")

    reply = stub.create_task(request("not-a-token", {"schema_id": 3}), timeout=60)
    check(reply.code == -1 and reply.message == "Invalid token" and body_of(reply) == {},
          "an unknown token is answered before the body, with an empty body")

    reply = stub.create_task(request(token, {"schema_id": "short", "state": 0}), timeout=60)
    check(reply.code == -1 and reply.message == "Invalid task request" and "detail" in (body_of(reply) or {}),
          "an invalid task carries a detail")

    task = {"schema_id": "tolvo_demo_steps", "state": -1, "owner": "somebody",
            "para": {"steps": 1000, "step_seconds": 0.1}}
    reply = stub.create_task(request(token, task), timeout=60)
    created = body_of(reply) or {}
    check(reply.code == 0 and reply.message == "Create task success", "create_task succeeds")
    check(created.get("owner") == body["account_id"] and created.get("schema_id") == "tolvo_demo_steps"
          and created.get("id") and "work_dir" not in created and "engine_id" not in created,
          "the created task is the session's, without folder or engine")
    task_id = created["id"]

    reply = stub.control_task(request(token, {"task_id": task_id, "command": 0}), timeout=60)
    check(reply.code == -1 and reply.message == "Unsupported command" and body_of(reply) == {},
          "pause is not supported")

    # The engine takes the task within a few seconds; until then it is not running.
    deadline = time.monotonic() + 60
    while True:
        reply = stub.control_task(request(token, {"task_id": task_id, "command": 4}), timeout=60)
        if reply.code == 0 or reply.message != "task is not running or paused state" or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    check(reply.code == 0 and reply.message == "success" and body_of(reply) == {}, "abort of the running task")

    reply = stub.delete_task(request(token, {"task_id": task_id}), timeout=60)
    check(reply.code == 0 and reply.message == "success to delete task" and body_of(reply) == {},
          "delete_task succeeds")
    reply = stub.delete_task(request(token, {"task_id": task_id}), timeout=60)
    check(reply.code == -1 and reply.message == "task not found", "a second delete finds no task")
    reply = stub.delete_task(request(token, {}), timeout=60)
    check(reply.code == -1 and reply.message == "Invalid task request, task_id is empty",
          "a delete without task_id")

    try:
        stub.logout(request(token, {}), timeout=60)
        check(False, "logout is not served")
    except grpc.RpcError as error:
        check(error.code() == grpc.StatusCode.UNIMPLEMENTED and error.details() == "Method not implemented!",
              "logout answers UNIMPLEMENTED")

    # The login stream: one reply, then held until this side closes.
    stream = stub.client_request(iter([request("", {})]), timeout=60)
    replies = list(stream)
    check(len(replies) == 1 and replies[0].code == 0 and replies[0].HasField("body"),
          "the login stream answers once with the login reply")
    check(stream.code() == grpc.StatusCode.OK, "the stream ends OK once this side closes")
    print("client: passed", flush=True)


if __name__ == "__main__":
    main()
