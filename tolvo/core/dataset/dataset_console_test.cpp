// The dataset console's exact output, against real SQLite files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/dataset_test_support.h"

namespace tolvo::core::testing {
namespace {

namespace fs = std::filesystem;

// The headers are spelled out again here, so that a changed tab or column in the console fails the
// tests.
const std::string kItemHeader = "index\t\tid\t\t\t\tname\t\t\ttimestamp\t\tgps\n";
const std::string kListHeader = "index\t\tid\t\t\t\tstate\t\t\ttype\t\t\tcount\n";

// Runs console commands against the fixture's manager and returns what they print. Documents can
// also be put straight into the dataset store, past the manager, which allows states and fields
// that creation would not produce.
class DatasetConsoleTest : public DatasetStoreFixture {
 public:
  std::string run(const std::string& line) {
    std::ostringstream out;
    dm->cli(line, out);
    return out.str();
  }
  // A failed ASSERT_TRUE leaves only this helper; the calling test goes on, marked as failed.
  void put(const Json& doc) { ASSERT_TRUE(ds_store->insert_one(doc)); }
  // Builds run on threads of their own, so a test joins them before it reads a dataset's end state
  // or items. The loop walks a copy of the list, so the manager's lock is not held while joining.
  void wait_for_builds() {
    for (const auto& b : dm->dataset_builders()) b->join();
  }
};

// Covers the rows of list, the JSON text of dump, and how both treat unknown ids, absent fields
// and surplus words.
TEST_F(DatasetConsoleTest, ListAndDump) {
  EXPECT_EQ(run("list"), kListHeader);
  put({{"id", "a"}, {"state", 12}, {"type", 10}, {"count", 3}, {"items", {"x"}}});
  put({{"id", "b"}, {"state", 0}, {"type", 250}, {"count", 0}});
  EXPECT_EQ(run("list"), kListHeader + "0\ta\t12\t10\t3\n1\tb\t0\t250\t0\n");
  EXPECT_EQ(run("  list \t b extra words\n"), kListHeader + "0\tb\t0\t250\t0\n");
  EXPECT_EQ(run("list nothing"), kListHeader);
  // The dump must leave out the items, escape non-ASCII text, keep the members in order and write
  // an empty object as {}.
  put({{"id", "c"}, {"name", "\xc3\xa9"}, {"n", {1, 2.5}}, {"o", Json::object()}, {"items", {"x"}}});
  EXPECT_EQ(run("dump c more words"),
            "{\n    \"id\": \"c\",\n    \"name\": \"\\u00e9\",\n    \"n\": [\n        1,\n        2.5\n    ],\n"
            "    \"o\": {}\n}\n");
  EXPECT_EQ(run("dump nothing"), "null\n");
  EXPECT_EQ(run("dump"), "missing parameters\n");

  // A row lacking a field shows None; a state that is no DatasetState ends the command after
  // the rows before it.
  EXPECT_EQ(run("list c"), kListHeader + "0\tc\tNone\tNone\tNone\n");
  put({{"id", "d"}, {"state", 99}, {"type", 0}, {"count", 0}});
  // A stream of its own, because run() would lose the text already written when cli throws.
  std::ostringstream out;
  EXPECT_THROW(dm->cli("list", out), std::invalid_argument);
  EXPECT_EQ(out.str(), kListHeader + "0\ta\t12\t10\t3\n1\tb\t0\t250\t0\n2\tc\tNone\tNone\tNone\n");
}

// Even items carry a timestamp and gps, odd ones neither, so each range of two neighbours shows a
// filled row and one with None.
TEST_F(DatasetConsoleTest, ItemRows) {
  const std::string id = create();
  std::vector<DataItem> items;
  for (int i = 0; i < 6; ++i) {
    Json fields = {{"name", "n" + std::to_string(i)}, {"type", 0}};
    if (i % 2 == 0) {
      fields["timestamp"] = 1.5e9 + i;
      fields["gps"] = {{"crs", ""}, {"longitude", 1.25}, {"latitude", -2}, {"altitude", 1e-5}};
    }
    items.push_back(DataItemNew(fields));
  }
  ASSERT_TRUE(dm->append_dataset_items(id, items));
  // Python's value text keeps the integer -2 without a fraction and writes 1e-5 as 1e-05.
  const std::string gps = "{'crs': '', 'longitude': 1.25, 'latitude': -2, 'altitude': 1e-05}";
  const std::string row0 = "0\t" + items[0].id() + "\tn0\t1500000000.0\t" + gps + "\n";
  EXPECT_EQ(run("item " + id + " 0"), kItemHeader + row0);
  EXPECT_EQ(run("item " + id + " 5"), kItemHeader + "5\t" + items[5].id() + "\tn5\tNone\tNone\n");
  EXPECT_EQ(run("item " + id + " +0 2 extra"),
            kItemHeader + row0 + "1\t" + items[1].id() + "\tn1\tNone\tNone\n");
  // A negative start counts from the end: of six items, -2 with count 2 takes items 4 and 5.
  EXPECT_EQ(run("item " + id + " -2 2"), kItemHeader + "-2\t" + items[4].id() + "\tn4\t1500000004.0\t" + gps +
                                             "\n-1\t" + items[5].id() + "\tn5\tNone\tNone\n");
  EXPECT_EQ(run("item " + id + " 9"), kItemHeader);
  EXPECT_EQ(run("item nothing 0"), kItemHeader);
  EXPECT_EQ(run("item " + id), "missing parameters\n");
  EXPECT_EQ(run("item"), "missing parameters\n");

  // A listed item whose document is gone shows a row of None.
  ASSERT_EQ(item_store->delete_one(Json{{"id", items[3].id()}}), 1);
  EXPECT_EQ(run("item " + id + " 3"), kItemHeader + "3\tNone\tNone\tNone\tNone\n");

  // Each word is tried as the count and as the start. Among them are a fraction, a double sign,
  // lone signs, a number beyond 64 bits and non-ASCII bytes; none may leave any output, not even
  // the header.
  for (const char* word : {"x", "1.0", "+-1", "-", "+", "1e3", "0x10", "99999999999999999999", "\xd9\xa3"}) {
    SCOPED_TRACE(word);
    std::ostringstream out;
    EXPECT_THROW(dm->cli("item " + id + " 0 " + word, out), std::invalid_argument);
    EXPECT_THROW(dm->cli("item " + id + " " + word, out), std::invalid_argument);
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(DatasetConsoleTest, CreateAndDelete) {
  const std::string missing = tmp.file("no folder");  // only the first word reaches create
  const std::string created = run("create " + missing);
  ASSERT_EQ(created.rfind("created dataset ", 0), 0u) << created;
  // "created dataset " is 16 characters long and the id after it 32; the next check shows that
  // nothing but a newline follows.
  const std::string id = created.substr(16, 32);
  EXPECT_EQ(created, "created dataset " + id + "\n");
  wait_for_builds();
  const Json doc = stored(id);
  EXPECT_EQ(doc["type"], 10);
  EXPECT_EQ(doc["file_format"], Json::array({".jpg", ".jpeg"}));
  EXPECT_EQ(doc["state"], 13);  // the builder found no folder

  EXPECT_EQ(run("delete " + id), "deleted dataset " + id + "\n");
  // The record is gone by now, so the second deletion returns 0 and the console stays silent.
  EXPECT_EQ(run("delete " + id), "");
  EXPECT_EQ(run("delete"), "missing parameters\n");
  EXPECT_EQ(run("create"), "missing parameters\n");
  // Blank lines, wrong case and unknown commands all print nothing.
  for (const char* line : {"", "   ", "LIST", "Item a 0", "list-all", "remove a"}) EXPECT_EQ(run(line), "") << line;
}

// Builds a dataset from a temporary copy of the fixture images and reads it back through list and
// item.
TEST_F(DatasetConsoleTest, ImageSetFromTheFixtureImages) {
  TempDir images;
  for (const auto& e : fs::directory_iterator(fs::path(TOLVO_FIXTURES_DIR) / "images")) {
    fs::copy_file(e.path(), images.path() / e.path().filename());
  }
  const std::string created = run("create " + images.path().string());
  const std::string id = created.substr(16, 32);
  wait_for_builds();
  EXPECT_EQ(run("list " + id), kListHeader + "0\t" + id + "\t12\t10\t7\n");
  // A count of 0 sets no limit: the header and all seven items make the eight lines counted below.
  const std::string rows = run("item " + id + " 0 0");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 8);
  // The names are searched for anywhere in the rows, so the test does not depend on the order in
  // which files were added.
  EXPECT_NE(rows.find("\tXMP.jpg\t"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\tApple.jpg\t"), std::string::npos) << rows;
}

}  // namespace
}  // namespace tolvo::core::testing
