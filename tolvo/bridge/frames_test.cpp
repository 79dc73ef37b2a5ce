/*
 * Feeds raw bytes to the frame reader and compares, in order, what it queues, with end standing
 * for the end of the input. Reader tests that capture the log compare it separately, because the
 * queued texts quote the input as it came while log lines mask it. Many inputs put a good request
 * behind a bad frame: whether it comes out shows if the reader stayed in step. The writer tests
 * record the size and content of each write, then repeat the exchange over a real pipe.
 */
#include "tolvo/bridge/frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvo/bridge/bridge_test_support.h"

namespace tolvo::bridge {
namespace {

using testing::frame;
using testing::frame_with_length;
using testing::LogCapture;
using testing::read_items;

const std::string kRequest = R"({"session_token": "t", "request": "get_tasks", "args": {}})";

// One queued item as text: "request:<name>", the failure text itself, or "end".
std::string describe(const CommandItem& item) {
  if (std::holds_alternative<EndOfInput>(item)) return "end";
  if (const RpcRequest* r = std::get_if<RpcRequest>(&item)) return "request:" + r->request();
  return std::get<std::string>(item);
}

// Keeps the queue's order, so that one vector comparison checks content, order and count together.
std::vector<std::string> describe_all(const std::vector<CommandItem>& items) {
  std::vector<std::string> out;
  for (const CommandItem& item : items) out.push_back(describe(item));
  return out;
}

struct ReaderCase {
  std::string name;
  std::string input;
  std::vector<std::string> queued;
};

// Each input is compared with its whole queue, so an extra or missing failure text fails the case
// too. The start marker is not compared with HEADER: the reader takes the length from byte 11 on,
// which is why eleven X characters pass. A bad length stops the frame before its body is read, so
// the 14 bytes of the end marker become the next header.
TEST(FrameReader, QueuesRequestsAndFailureTexts) {
  const std::string accent = R"({"session_token": "t", "request": "café"})";  // "é" is 2 bytes
  std::string long_garbage(150, 'x');
  // The two cut headers fail at different steps. In the one ending in 00, the field 00 reads as
  // length 0 and the frame fails because the 14 bytes of the end marker are absent. The 4-byte one
  // has no length field at all, so the number does not read. Both give the same kind of queued
  // text, since the reason goes to the log only.
  const std::vector<ReaderCase> cases = {
      {"good frame", frame(kRequest), {"request:get_tasks", "end"}},
      {"two frames back to back", frame(kRequest) + frame(R"({"session_token": "t", "request": "b"})"),
       {"request:get_tasks", "request:b", "end"}},
      {"length counts UTF-8 bytes", frame(accent), {"request:café", "end"}},
      {"length that counts characters misses the end marker",
       frame_with_length("00000000" + std::to_string(accent.size() - 1), accent) ,
       {"failed to read message, header: b'&&qx-chunk$00000000" + std::to_string(accent.size() - 1) + "'",
        // the byte left over starts the next header, which is cut short by the end of input
        "failed to read message, header: b'd'", "end"}},
      {"wrong start marker is accepted", "XXXXXXXXXXX" + frame(kRequest).substr(11), {"request:get_tasks", "end"}},
      {"bad length", frame_with_length("00000000ab", ""),
       {"failed to read message, header: b'&&qx-chunk$00000000ab'",
        "failed to read message, header: b'&&qx-chunk-end'", "end"}},
      {"empty payload", frame(""), {"failed to parse message, content: ...", "end"}},
      {"payload is an array", frame("[1, 2]"), {"failed to parse message, content: ", "end"}},
      {"payload is a number", frame("42"), {"failed to parse message, content: ", "end"}},
      {"not JSON: first 100 characters", frame(long_garbage),
       {"failed to parse message, content: " + std::string(100, 'x') + "...", "end"}},
      {"object without request", frame(R"({"session_token": "t"})"),
       {"failed to read message, header: b'&&qx-chunk$0000000022'", "end"}},
      {"args that is not a mapping", frame(R"({"session_token": "t", "request": "r", "args": [1]})"),
       {"failed to read message, header: b'&&qx-chunk$0000000051'", "end"}},
      {"payload that is not UTF-8", frame("{\"a\": \"\xff\"}"),
       {"failed to read message, header: b'&&qx-chunk$0000000010'", "end"}},
      {"input ends inside a header", "&&qx-chunk$00", {"failed to read message, header: b'&&qx-chunk$00'", "end"}},
      {"input ends inside the marker", "&&qx", {"failed to read message, header: b'&&qx'", "end"}},
      {"input ends at a frame boundary", "", {"end"}},
      {"quote and control bytes in the header", "&&qx-chunk$'\t\x01\\abcdef",
       {"failed to read message, header: b\"&&qx-chunk$'\\t\\x01\\\\abcdef\"", "end"}},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(describe_all(read_items(c.input)), c.queued) << c.name;
  }
}

TEST(FrameReader, MissingEndMarkerLogsTwoLinesAndGoesOnAfterWhatItRead) {
  // Length 2 on a 4-byte payload: the reader takes 16 bytes, and the next header starts two
  // bytes before the real end marker.
  std::string input = frame_with_length("0000000002", "{}{}") + frame(kRequest);
  LogCapture log;
  std::vector<std::string> queued = describe_all(read_items(input));
  // Only the first item is fixed here. The bytes "nd" left from the end marker shift the following
  // header by two, so the request behind it is read out of step and adds failures of its own.
  ASSERT_GE(queued.size(), 2u);
  EXPECT_EQ(queued[0], "failed to read message, header: b'&&qx-chunk$0000000002'");
  std::vector<std::string> lines = log.messages();
  ASSERT_GE(lines.size(), 2u);
  // The first line quotes up to the last 20 bytes, here all 16. The second quotes the last 14,
  // which drops the leading pair of braces.
  EXPECT_EQ(lines[0], "invalid message: {}{}&&qx-chunk-e...");
  // The log masks the ten digits as it masks any run of hexadecimal digits it quotes.
  EXPECT_EQ(lines[1], "failed to read message, header: b'&&qx-chunk$**********': "
                      "ValueError: invalid message tailer: {}&&qx-chunk-e...");
}

TEST(FrameReader, PayloadThatIsNotJsonLogsItsStartWithoutTheSessionToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The args object is never closed, so parsing fails. The text has 87 characters, below the 100
  // that are quoted, so the queued text holds all of it.
  const std::string payload = R"({"session_token": ")" + token + R"(", "request": "get_tasks", "args": {)";
  LogCapture log;
  // The front end gets the start of the payload back as it sent it.
  EXPECT_EQ(describe(read_items(frame(payload)).at(0)), "failed to parse message, content: " + payload + "...");
  const std::vector<std::string> lines = log.messages();
  ASSERT_FALSE(lines.empty());
  // Each of the 32 token characters becomes one asterisk, while the quotes around the value stay.
  const std::string masked = R"({"session_token": ")" + std::string(token.size(), '*') + R"(", "request")";
  EXPECT_EQ(lines[0].rfind("failed to parse message, content: " + masked, 0), 0u) << lines[0];
  for (const std::string& line : lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST(FrameReader, LastBytesThatAreNotUtf8SkipTheFirstLogLine) {
  // Length 0 makes the reader take exactly 14 bytes, the size of the end marker. These 14 fill
  // that place, so neither the 20-byte nor the 14-byte excerpt is valid UTF-8 and the real end
  // marker stays unread.
  std::string input = frame_with_length("0000000000", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6\xf5\xf4\xf3\xf2");
  LogCapture log;
  EXPECT_EQ(describe(read_items(input).at(0)), "failed to read message, header: b'&&qx-chunk$0000000000'");
  std::vector<std::string> lines = log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("failed to read message, header: b'&&qx-chunk$**********': ", 0), 0u);
  for (const std::string& line : lines) EXPECT_NE(line.rfind("invalid message: ", 0), 0u) << line;
}

// The two limits give three ranges: up to 64 a payload is read, from 65 to 100 it is dropped
// together with its end marker, and from 101 on nothing after the header is read.
TEST(FrameReader, FrameLongerThanTheCapIsReadAndDroppedSoTheNextIsReadInStep) {
  FrameReaderSettings settings;
  settings.max_frame_length = 64;
  settings.max_skipped_length = 100;
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> queued;
  };
  const std::string refused = "unknown error: FrameTooLong: a frame of ";
  const std::string limit = " bytes is longer than the limit of 64 bytes";
  // The JSON around the request name takes 37 bytes, so a name of 27 gives a payload of exactly
  // 64. For the 65-byte payload the reader drops 65 + 14 = 79 bytes and then stands at the next
  // header. A frame cut at 50 bytes has 29 after its header; dropping stops there without a second
  // failure text.
  const std::vector<Case> cases = {
      {"at the cap", frame(R"({"session_token": "t", "request": ")" + std::string(64 - 37, 'x') + R"("})"),
       {"request:" + std::string(64 - 37, 'x'), "end"}},
      {"one byte over the cap", frame(std::string(65, ' ')) + frame(kRequest),
       {refused + "65" + limit, "request:get_tasks", "end"}},
      {"at the line past which nothing is read", frame(std::string(100, '{')) + frame(kRequest),
       {refused + "100" + limit, "request:get_tasks", "end"}},
      // Past that line the payload is not read: its first 21 bytes are taken as the next header.
      {"past the line", frame(std::string(101, ' ')) + frame(kRequest),
       {refused + "101" + limit, "failed to read message, header: b'" + std::string(21, ' ') + "'"}},
      {"past the line, the next frame right after the header",
       std::string(HEADER) + "0000000101" + frame(kRequest), {refused + "101" + limit, "request:get_tasks", "end"}},
      {"input ends inside the dropped frame", frame(std::string(80, ' ')).substr(0, 50), {refused + "80" + limit, "end"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> queued = describe_all(read_items(c.input, settings));
    // The 101 unread spaces give several more failed headers before the input ends, so only the
    // first two items are compared.
    if (c.name == "past the line") queued.resize(std::min<size_t>(queued.size(), 2));
    EXPECT_EQ(queued, c.queued) << c.name;
  }

  // By default the line lies at 4 GiB: 9999999999 is refused without waiting for its bytes, and
  // the frame right after its header is read.
  LogCapture log;
  EXPECT_EQ(describe_all(read_items(std::string(HEADER) + "9999999999" + frame(kRequest))),
            (std::vector<std::string>{"unknown error: FrameTooLong: a frame of 9999999999 bytes is longer than the "
                                      "limit of 67108864 bytes",
                                      "request:get_tasks", "end"}));
  const std::vector<std::string> lines = log.messages();
  // One line in all proves that the frame after the refused header was read without a failure.
  // That line leaves out the announced length, which the queued text does name.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "unknown error: FrameTooLong: a frame longer than the limit of 67108864 bytes, header: "
                      "b'&&qx-chunk$**********'");
}

// Reading out of step cuts the token into pieces that no longer stand behind their member name, so
// masking by name cannot find them and the masking of hexadecimal runs has to.
TEST(FrameReader, LogLinesOfAnInputOutOfStepShowNoPieceOfTheToken) {
  FrameReaderSettings settings;
  settings.max_frame_length = 16;
  settings.max_skipped_length = 16;
  std::string token;
  for (int i = 0; i < 4; ++i) token += "0123456789abcdef";
  const std::string request = R"({"session_token": ")" + token + R"(", "request": "get_tasks", "args": {}})";
  // An unread oversize frame: every 21 bytes of the request after it are read as a header.
  const std::string input = std::string(HEADER) + "0000000017" + frame(request);
  LogCapture log;
  // Items 0 and 1 are the refusals of length 17 and of the request's own frame, 121 bytes long.
  // Item 2 is a header of 19 bytes of JSON and the first two token characters, so item 3 starts at
  // token offset 2.
  const std::vector<std::string> queued = describe_all(read_items(input, settings));
  // The front end gets the bytes back as it sent them.
  EXPECT_EQ(queued.at(3), "failed to read message, header: b'" + token.substr(2, 21) + "'");
  const std::vector<std::string> lines = log.messages();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "failed to read message, header: b'*********************': ValueError: invalid literal "
                      "for int() with base 10: b'**********'");
  for (const std::string& line : lines) {
    // Slides a window of 8 characters over the token, so a partial leak fails as well as a whole
    // one.
    for (size_t at = 0; at + 8 <= token.size(); ++at)
      EXPECT_EQ(line.find(token.substr(at, 8)), std::string::npos) << line;
  }
}

// Builds a request nested exactly depth levels: the outer object and args are two, the arrays are
// the rest. The depth must be at least 2, or the unsigned subtraction wraps.
std::string nested_args(size_t depth) {
  return R"({"session_token": "t", "request": "r", "args": {"a": )" + std::string(depth - 2, '[') +
         std::string(depth - 2, ']') + "}}";
}

// 1000 is the default limit and still passes, while 1001 is the first depth refused. The far
// deeper input checks that the refusal comes without running out of stack.
TEST(FrameReader, NestingBeyondTheCapIsAnUnknownError) {
  EXPECT_EQ(describe(read_items(frame(nested_args(1000))).at(0)), "request:r");
  EXPECT_EQ(describe(read_items(frame(nested_args(1001))).at(0)).rfind("unknown error: ", 0), 0u);
  EXPECT_EQ(describe(read_items(frame(nested_args(100000))).at(0)).rfind("unknown error: ", 0), 0u);
  // Brackets inside strings are not nesting.
  std::string in_text = R"({"session_token": "t", "request": ")" + std::string(5000, '[') + "\"}";
  EXPECT_EQ(describe(read_items(frame(in_text)).at(0)), "request:" + std::string(5000, '['));
}

TEST(FrameReader, ReadErrorIsQueuedOnceAndEndsTheInput) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read() fails with EISDIR
  ASSERT_GE(dir, 0);
  // The reader runs on this thread and returns before the queue is emptied, so get finds an item
  // each time and does not block.
  CommandQueue queue;
  message_reading(dir, queue);
  ::close(dir);
  std::vector<std::string> queued;
  while (!queue.empty()) queued.push_back(describe(queue.get()));
  ASSERT_EQ(queued.size(), 2u);
  // Only the start is compared, as the rest of the text depends on the system's error message.
  EXPECT_EQ(queued[0].rfind("unknown error: Exception('read failed", 0), 0u) << queued[0];
  EXPECT_EQ(queued[1], "end");
}

TEST(FrameWriter, WritesSlicesOfChunkSizeThenTheEndMarker) {
  struct Case {
    size_t reply_size;
    std::vector<size_t> writes;
  };
  // The 21 header bytes count towards the first slice. A reply of 20000 makes 20021 bytes: two
  // slices of 8192 and one of 3637. 8171 fills one slice exactly, and one byte more needs a write
  // of its own. The 14-byte end marker is not joined to a slice, even when there is room.
  for (const Case& c : std::vector<Case>{{20000, {8192, 8192, 3637, 14}}, {0, {21, 14}}, {8171, {8192, 14}},
                                         {8172, {8192, 1, 14}}}) {
    std::vector<size_t> sizes;
    std::string written;
    send_reply_in_chunks(std::string(c.reply_size, 'r'), [&](std::string_view bytes) {
      sizes.push_back(bytes.size());
      written += bytes;
      return bytes.size();
    });
    EXPECT_EQ(sizes, c.writes) << c.reply_size;
    std::string digits = std::to_string(c.reply_size);
    EXPECT_EQ(written, frame_with_length(std::string(10 - digits.size(), '0') + digits, std::string(c.reply_size, 'r')));
  }
}

TEST(FrameWriter, ShortWritesMoveOnByWhatWasWritten) {
  std::string written;
  // Takes at most 3 bytes of whatever is offered, so the header, the payload and the end marker
  // are all split. A writer that moved on by the slice size instead would lose bytes.
  send_reply_in_chunks("hello", [&](std::string_view bytes) {
    written += bytes.substr(0, 3);
    return std::min<size_t>(3, bytes.size());
  });
  EXPECT_EQ(written, frame("hello"));
  // A write that reports 0 bytes must throw, since repeating it would never end.
  EXPECT_THROW(send_reply_in_chunks("x", [](std::string_view) -> size_t { return 0; }), std::system_error);
}

TEST(FrameWriter, RoundTripThroughAPipeAndAFailedWriteThrows) {
  testing::Pipe pipe;
  const std::string payload = R"({"session_token": "t", "request": "é", "args": null})";
  // Nobody reads yet, so the frame has to fit in the pipe's buffer, or this call would block.
  send_reply_in_chunks(pipe.write_fd, payload);
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), frame(payload));

  testing::Pipe closed;
  closed.close_read();
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // it lets write fail with EPIPE, which becomes the exception. The setting holds for the whole
  // process and is not restored here.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_THROW(send_reply_in_chunks(closed.write_fd, payload), std::system_error);
}

}  // namespace
}  // namespace tolvo::bridge
