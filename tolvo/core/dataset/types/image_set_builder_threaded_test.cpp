// The image-set builder on its worker: folders read through the real ExifTool or scripted
// stand-ins, image trees, batching, abort and failed runs, against real SQLite files.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "tolvo/core/camera/camera_test_support.h"
#include "tolvo/core/dataset/dataset_test_support.h"
#include "tolvo/core/dataset/types/image_set.h"
#include "tolvo/core/model/record_cases_test.h"

namespace tolvo::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The single reader by default means batches are read one at a time, when the worker asks for
// them; a test of the read-ahead passes a larger count.
cameras::ExifToolSettings standin_settings(const std::string& mode, size_t readers = 1) {
  cameras::ExifToolSettings s;
  s.executable = cameras::testing::standin(mode);
  s.idle_timeout = 40s;  // the gated stand-in waits up to 30 s
  s.stop_grace = 2s;
  s.readers = readers;
  return s;
}

// A folder for the paced stand-in: batch b holds "b<b>_000<pace>.jpg" first, then "b<b>_001.jpg"
// and on, 200 files in each batch but the last, which holds `last`. The names in folder order.
std::vector<std::string> paced_folder(const fs::path& folder, const std::vector<std::string>& paces, size_t last) {
  // The names sort in code-point order exactly as they are made: "b0_000_w16.jpg" comes before
  // "b0_001.jpg" because the digits differ before the pace suffix matters. This holds for up to
  // ten batches; "b10_" would sort before "b2_".
  std::vector<std::string> names;
  for (size_t b = 0; b < paces.size(); ++b) {
    // Five paces with last = 1 give 4 * 200 + 1 = 801 files, so the builder cuts its batches
    // exactly where the names change from one b number to the next.
    const size_t n = b + 1 == paces.size() ? last : DatasetBuilder_ImageSet::kBatchSize;
    for (size_t j = 0; j < n; ++j) {
      char name[64];
      // Only the first file carries the pace, and its name without the extension is what the run's
      // lines in runs.log show, which is how the tests tell the batches apart.
      std::snprintf(name, sizeof name, "b%zu_%03zu%s.jpg", b, j, j == 0 ? paces[b].c_str() : "");
      std::ofstream(folder / name).put('x');
      names.push_back(name);
    }
  }
  return names;
}

// The paced stand-in's runs.log, each line without the pid that "start" lines end with.
std::vector<std::string> run_log(const fs::path& folder, std::vector<pid_t>* pids = nullptr) {
  // A log that does not exist yet gives an empty list, so this can be polled before the first run
  // has started.
  std::vector<std::string> lines;
  std::ifstream in(folder / "runs.log");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what, name;
    long pid = 0;
    words >> what >> name >> pid;
    // "end" lines have no third word, which leaves pid at 0 and adds nothing. Pids are appended to
    // the caller's vector without clearing it first.
    if (pids && pid > 0) pids->push_back(static_cast<pid_t>(pid));
    lines.push_back(what + " " + name);
  }
  return lines;
}

// Linux lists one directory per live thread of the process under /proc/self/task, so the number of
// entries is the number of threads.
size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Tests use either the base fixture's dm or a manager made by manager(). Both work over the same
// stores, so stored() and the store counters see the builds of either one.
class ImageSetBuilderTest : public DatasetStoreFixture {
 public:
  // A manager over the fixture's stores whose camera manager runs `exiftool`.
  DatasetManager& manager(cameras::ExifToolSettings exiftool) {
    // The new manager replaces the one from the call before, so a reference returned earlier
    // dangles after this line. Tests that call it twice copy what they need out of the first
    // manager beforehand.
    other = std::make_unique<DatasetManager>(DatasetManager::StorePair{ds_store, item_store}, work, false,
                                             std::move(exiftool));
    return *other;
  }
  void TearDown() override {
    // The manager works over the fixture's stores and work folder, so it must go before the base
    // class takes those down.
    other.reset();
    DatasetStoreFixture::TearDown();
  }

  static ImageSetCreateOptions folder_options(const std::string& folder, Json configs = nullptr) {
    Json source = {{"type", 1}, {"uri", folder}};
    // The member is left out when no configurations are given, so that the record's own default
    // applies instead of an explicit null.
    if (!configs.is_null()) source["camera_config_list"] = configs;
    return ImageSetCreateOptions(Json{{"build_after_creation", true}, {"source", source}});
  }
  // Creates an image set, waits for its build, and returns its id and its builder.
  std::pair<std::string, std::shared_ptr<DatasetBuilder>> build(DatasetManager& m,
                                                                 const std::optional<DatasetCreateOptions>& options) {
    // Creating the set also starts its builder, which may still be running when this returns;
    // nothing about the items can be checked before the join below.
    std::optional<Dataset> made = m.create_dataset(DatasetImageSetNew(), options);
    EXPECT_TRUE(made);
    // A refused creation gives an empty id and a null builder, which the callers'
    // ASSERT_TRUE(builder) stops on.
    if (!made) return {};
    std::shared_ptr<DatasetBuilder> builder;
    // A manager can list builders of several sets when a test builds more than once, so the one
    // wanted is picked by its set id. The shared pointer lets the caller read total() after the
    // run.
    for (const auto& b : m.dataset_builders()) {
      if (b->ds_id() == made->id()) builder = b;
    }
    EXPECT_TRUE(builder);
    if (builder) builder->join();
    return {made->id(), builder};
  }
  std::vector<Json> items_of(DatasetManager& m, const std::string& id) {
    std::optional<std::vector<Json>> items = m.get_dataset_items(id, 0, 0);
    return items ? *items : std::vector<Json>();
  }
  static std::vector<std::string> member_texts(const std::vector<Json>& docs, const char* name) {
    std::vector<std::string> out;
    for (const Json& d : docs) out.push_back(d.value(name, std::string("<none>")));
    return out;
  }
  static void touch(const fs::path& p) { std::ofstream(p).put('x'); }

  // Keeps the timestamps read from the images, such as the literal one expected for Apple.jpg,
  // independent of the time zone of the machine.
  cameras::testing::PinnedTimeZone zone;
  std::unique_ptr<DatasetManager> other;
  TempDir images;
};

TEST_F(ImageSetBuilderTest, FixtureImagesThroughTheRealExifTool) {
  for (const auto& e : fs::directory_iterator(cameras::testing::fixture_images())) {
    fs::copy_file(e.path(), images.path() / e.path().filename());
  }
  std::ofstream(images.path() / "Empty.jpg").close();  // sorts between Canon and GPS
  // Only the make, a null model and a focal length are given. The stored document below has the
  // absent text members as empty strings, while the explicit null stays null.
  const Json configs = Json::array({{{"camera", {{"make", "M"}, {"model", nullptr}}}, {"focal_length", 8.8}}});
  LogCapture log;
  const auto [id, builder] = build(*dm, folder_options(images.path().string(), configs));
  ASSERT_TRUE(builder);
  // The empty file is counted among the expected images but gives no item, hence 8 here and a
  // count of 7 below.
  EXPECT_EQ(builder->total(), 8);
  const Json doc = stored(id);
  EXPECT_EQ(doc["state"], 12);
  EXPECT_EQ(doc["count"], 7);
  // The one write that keeps null members.
  EXPECT_EQ(doc["camera_configs"],
            Json::array({{{"camera",
                           {{"make", "M"}, {"model", nullptr}, {"body_sn", ""}, {"lens_make", ""},
                            {"lens_model", ""}, {"lens_sn", ""}}},
                          {"focal_length", 8.8},
                          {"focal_length_35mm", nullptr},
                          {"calibration", nullptr}}}));

  const std::vector<Json> items = items_of(*dm, id);
  const std::vector<std::string> names = {"Apple.jpg", "Canon.jpg", "GPS.jpg", "GoPro.jpg",
                                          "Nikon.jpg", "Sony.jpg",  "XMP.jpg"};
  // Upper case sorts before lower case, so "GPS" precedes "GoPro" ('P' is 0x50, 'o' is 0x6F).
  ASSERT_EQ(member_texts(items, "name"), names);
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string path = (images.path() / names[i]).string();
    EXPECT_EQ(items[i]["uri"], path);
    EXPECT_EQ(items[i]["type"], 0);
    EXPECT_TRUE(testing_records::is_fresh_id(items[i]["id"]));
    // Reads the image again on its own and compares it with what the batch stored. Empty.jpg sits
    // in the middle of the batch, so metadata paired with files by position alone would be shifted
    // from GPS.jpg on.
    cameras::ImageMetaSequence one = dm->camera_manager().get_meta_from_image({path});
    std::optional<cameras::ImageMetaEntry> own = one.next();
    ASSERT_TRUE(own);
    for (const char* f : {"timestamp", "resolution", "orientation", "gps", "relative_altitude", "attitude",
                          "rtk_mode", "rtk_std", "calibration"}) {
      // A member absent on one side and null on the other compares equal, since both read as null
      // here.
      const Json expected = own->metadata.to_json(true).value(f, Json());
      EXPECT_EQ(items[i].value(f, Json()), expected) << f;
    }
    EXPECT_FALSE(items[i].contains("thumbnail"));
    EXPECT_FALSE(items[i].contains("camera_model"));
  }
  // The loop compares two results of the same reader; these fixed values, for Canon.jpg and
  // Apple.jpg, would also catch an error common to both.
  EXPECT_EQ(items[1]["resolution"], Json::array({160, 120}));
  EXPECT_EQ(items[0]["timestamp"], 1475079485.0);
}

TEST_F(ImageSetBuilderTest, OnlyRegularJpgFilesInCodePointOrder) {
  // Of these names four pass: IMG_2.JPG, img_1.jpg, a.Jpg and x..jpg. With the link f.jpg made
  // below, that gives the expected total of 5.
  for (const char* name : {"IMG_2.JPG", "img_1.jpg", "a.Jpg", "b.jpeg", "c.jpg.txt", ".jpg", "..jpg", "x..jpg"}) {
    touch(images.path() / name);
  }
  fs::create_directory(images.path() / "d.jpg");
  touch(images.path() / "d.jpg" / "inner.jpg");
  // Opening a pipe that has no writer blocks, so a builder that took this for an image could hang
  // instead of failing.
  ASSERT_EQ(mkfifo((images.path() / "e.jpg").c_str(), 0600), 0);
  // A link is judged by its own name and by the kind of its target: f.jpg is taken although it
  // leads to a ".jpeg" file, while g.jpg leads nowhere and is left out.
  fs::create_symlink(images.path() / "b.jpeg", images.path() / "f.jpg");
  fs::create_symlink(images.path() / "missing", images.path() / "g.jpg");
  VerboseLogCapture log;
  DatasetManager& m = manager(standin_settings("answer_all"));
  // The folder is given with a trailing separator. The log line repeats it as given, but the item
  // uris are joined without a second one.
  const auto [id, builder] = build(m, folder_options(images.path().string() + "/"));
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->total(), 5);
  EXPECT_EQ(member_texts(items_of(m, id), "name"),
            (std::vector<std::string>{"IMG_2.JPG", "a.Jpg", "f.jpg", "img_1.jpg", "x..jpg"}));
  EXPECT_EQ(items_of(m, id)[0]["uri"], (images.path() / "IMG_2.JPG").string());  // no doubled separator
  EXPECT_TRUE(contains_message(log.messages(), "found 5 images in " + images.path().string() + "/"));
  EXPECT_EQ(stored(id)["state"], 12);
  EXPECT_EQ(stored(id)["camera_configs"], Json::array());  // the record's default: no configurations given
}

TEST_F(ImageSetBuilderTest, SourcesWithoutImages) {
  struct Case {
    const char* name;
    std::optional<Json> options;
    int state;
    const char* message;
  };
  const std::string missing = (images.path() / "missing").string();
  // None of these options sets build_after_creation, yet a builder runs for each case. A folder
  // that cannot be read ends in 13; a source that merely holds no images, or is not one the
  // builder reads, ends in 12.
  const std::vector<Case> cases = {
      {"missing folder", Json{{"source", {{"type", 1}, {"uri", missing}}}}, 13, "invalid folder: "},
      {"empty uri", Json{{"source", {{"type", 1}}}}, 13, "invalid folder: "},
      {"a file", Json{{"source", {{"type", 0}, {"uri", missing}}}}, 12, nullptr},
      {"no source", Json::object(), 12, nullptr},
      {"no options", std::nullopt, 12, nullptr},
      {"empty folder", Json{{"source", {{"type", 1}, {"uri", images.path().string()}}}}, 12, "found 0 images in "},
      {"empty tree", Json{{"source", {{"type", 2}, {"image_tree", {Json::array(), Json::object(), 3}}}}}, 12, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerboseLogCapture log;
    std::optional<DatasetCreateOptions> options;
    if (c.options) options.emplace(*c.options);
    const auto [id, builder] = build(*dm, options);
    ASSERT_TRUE(builder);
    EXPECT_EQ(stored(id)["state"], c.state);
    EXPECT_EQ(stored(id)["count"], 0);
    EXPECT_EQ(builder->total(), 0);
    if (c.message) {
      EXPECT_TRUE(contains_message(log.messages(), c.message)) << c.message;
    }
  }
  LogCapture log;
  build(*dm, DatasetCreateOptions(Json{{"source", {{"type", 1}, {"uri", ""}}}}));
  EXPECT_TRUE(contains_message(log.messages(), "invalid folder: "));
  for (const std::string& m : log.messages()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the whole text is then compared to show that nothing follows the prefix.
    if (m.rfind("invalid folder:", 0) == 0) {
      EXPECT_EQ(m, "invalid folder: ");
    }
  }
}

TEST_F(ImageSetBuilderTest, ImageTreeLeavesInDocumentOrder) {
  Json deep = {{"uri", "deep"}};
  for (int i = 0; i < 200; ++i) {
    Json wrapped = Json::array();
    wrapped.push_back(std::move(deep));
    deep = std::move(wrapped);
  }
  // The eight leaves are a, b, c, x, the empty uri, the one without uri, the bad thumbnail and
  // deep. An empty children array leaves x a leaf, while y has a child and is only walked through;
  // that child is an empty object and gives no leaf. Text, numbers and null are skipped.
  const Json tree = Json::array({
      {{"children", {{{"uri", "a"}}, {{"children", {{{"uri", "b"}, {"id", "mine"}, {"type", 3}}}}}}}},
      {{"uri", "c"}, {"thumbnail", "AAEC"}},
      {{"uri", "x"}, {"children", Json::array()}},
      {{"uri", "y"}, {"children", {Json::object()}}},
      {{"uri", ""}},
      {{"name", "no uri"}},
      {{"uri", "bad thumbnail"}, {"thumbnail", 7}},
      "text", 5, nullptr,
      deep,
  });
  LogCapture log;
  const auto [id, builder] =
      build(*dm, ImageSetCreateOptions(Json{{"source", {{"type", 2}, {"image_tree", tree}}}}));
  ASSERT_TRUE(builder);
  // Every leaf counts, also those rejected.
  EXPECT_EQ(builder->total(), 8);
  const std::vector<Json> items = items_of(*dm, id);
  EXPECT_EQ(member_texts(items, "uri"), (std::vector<std::string>{"a", "b", "c", "x", "deep"}));
  // This is leaf b, which brought its own id and type; both are replaced.
  EXPECT_NE(items[1]["id"], "mine");
  EXPECT_EQ(items[1]["type"], 0);
  EXPECT_EQ(items[2]["thumbnail"], "AAEC");
  EXPECT_EQ(items[3]["children"], Json::array());
  int rejected = 0;
  // Adds 1 for a message starting with the prefix. The three are the empty uri, the missing uri
  // and the numeric thumbnail.
  for (const std::string& m : log.messages()) rejected += m.rfind("failed to parse image meta data: ", 0) == 0;
  EXPECT_EQ(rejected, 3);
  EXPECT_TRUE(contains_message(log.messages(), "uri is required"));
  EXPECT_EQ(stored(id)["state"], 12);

  // The pointers lead into tree, so tree must outlive them and stay unchanged while they are used.
  std::vector<const Json*> leaves;
  DatasetBuilder_ImageSet::_tree_to_list(tree, leaves);
  ASSERT_EQ(leaves.size(), 8u);
  EXPECT_EQ(leaves[0], &tree[0]["children"][0]);  // referenced, not copied
}

TEST_F(ImageSetBuilderTest, BatchesOfTwoHundred) {
  DatasetManager& m = manager(standin_settings("answer_all", 3));
  // The file counts lie around the batch size: 450 leaves a part batch, 200 must not be followed
  // by an empty insert, and 201 leaves a batch of one.
  for (const auto& [files, inserts] : std::vector<std::pair<int, std::vector<size_t>>>{
           {450, {200, 200, 50}}, {200, {200}}, {201, {200, 1}}}) {
    SCOPED_TRACE(files);
    TempDir folder;
    // Starting at 1000 keeps the names four digits long, so their code-point order is also their
    // numeric order and the last of 450 is 1449.jpg.
    for (int i = 0; i < files; ++i) touch(folder.path() / (std::to_string(1000 + i) + ".jpg"));
    item_store->reset();
    const auto [id, builder] = build(m, folder_options(folder.path().string()));
    ASSERT_TRUE(builder);
    EXPECT_EQ(item_store->insert_sizes(), inserts);
    EXPECT_EQ(stored(id)["count"], files);
    EXPECT_EQ(stored(id)["state"], 12);
    const std::vector<Json> items = items_of(m, id);
    ASSERT_EQ(items.size(), static_cast<size_t>(files));
    EXPECT_EQ(items.back()["name"], std::to_string(1000 + files - 1) + ".jpg");
    EXPECT_EQ(items.back()["resolution"], Json::array({40, 30}));
  }
}

TEST_F(ImageSetBuilderTest, AbortWhileTheSecondBatchIsRead) {
  for (int i = 0; i < 450; ++i) touch(images.path() / (std::to_string(1000 + i) + ".jpg"));
  const fs::path runs = images.path() / "runs.log";
  auto run_count = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  DatasetManager& m = manager(standin_settings("gated"));
  std::optional<Dataset> made = m.create_dataset(DatasetImageSetNew(), folder_options(images.path().string()));
  ASSERT_TRUE(made);
  const std::shared_ptr<DatasetBuilder> builder = m.dataset_builders().at(0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (run_count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(run_count(), 2);
  // The abort must come before the gate opens. In the other order the second batch could be read
  // and appended before the worker sees the abort.
  builder->abort();
  touch(images.path() / "gate");
  builder->join();
  // The second read ends normally once the gate is open, but its batch is dropped.
  EXPECT_EQ(item_store->insert_sizes(), std::vector<size_t>{200});
  EXPECT_EQ(stored(made->id())["count"], 200);
  EXPECT_EQ(stored(made->id())["state"], 13);  // partial content
  EXPECT_EQ(run_count(), 2);                   // no third read
}

TEST_F(ImageSetBuilderTest, FailedRunGivesNoItems) {
  touch(images.path() / "a.jpg");
  touch(images.path() / "b.jpg");
  LogCapture log;
  DatasetManager& m = manager(standin_settings("exit_at_batch"));
  const auto [id, builder] = build(m, folder_options(images.path().string()));
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->total(), 2);
  EXPECT_EQ(stored(id)["count"], 0);
  EXPECT_EQ(stored(id)["state"], 13);
  // A batch without items causes no insert at all, not an insert of size 0.
  EXPECT_TRUE(item_store->insert_sizes().empty());
  EXPECT_TRUE(contains_message(log.messages(), "no item appended of 2 expected"));
}

// ---------------------------------------------------------------------------------------------
// Metadata read ahead

TEST_F(ImageSetBuilderTest, ReadsEndingLastToFirstHandOverInFolderOrder) {
  // Five batches whose runs, side by side, end last to first.
  const std::vector<std::string> names = paced_folder(images.path(), {"_w16", "_w12", "_w8", "_w4", ""}, 1);
  // Holds copies of the results, because the next run replaces the manager and resets the store
  // counters.
  struct Seen {
    std::vector<std::string> log;
    std::vector<size_t> inserts;
    int dataset_updates = 0;
    std::vector<std::string> names;
    std::vector<std::string> uris;
    Json doc;
  };
  auto run = [&](size_t readers) {
    // The folder is shared by both runs, so the old log must go or the second run's lines would be
    // mixed with the first's.
    fs::remove(images.path() / "runs.log");
    item_store->reset();
    ds_store->reset();
    DatasetManager& m = manager(standin_settings("paced", readers));
    const auto [id, builder] = build(m, folder_options(images.path().string()));
    Seen seen;
    seen.log = run_log(images.path());
    seen.inserts = item_store->insert_sizes();
    seen.dataset_updates = ds_store->update_one_calls.load();
    const std::vector<Json> items = items_of(m, id);
    seen.names = member_texts(items, "name");
    seen.uris = member_texts(items, "uri");
    seen.doc = stored(id);
    return seen;
  };
  const Seen five = run(5);
  const Seen one = run(1);

  // Only the ends are compared for five readers; runs started side by side have no fixed order of
  // starting.
  std::vector<std::string> ends;
  for (const std::string& line : five.log)
    if (line.rfind("end ", 0) == 0) ends.push_back(line);
  EXPECT_EQ(ends, (std::vector<std::string>{"end b4_000", "end b3_000_w4", "end b2_000_w8", "end b1_000_w12",
                                            "end b0_000_w16"}));
  // One reader: one run at a time, each when the worker asks.
  std::vector<std::string> sequential;
  for (const char* first : {"b0_000_w16", "b1_000_w12", "b2_000_w8", "b3_000_w4", "b4_000"}) {
    sequential.push_back(std::string("start ") + first);
    sequential.push_back(std::string("end ") + first);
  }
  EXPECT_EQ(one.log, sequential);

  for (const Seen* seen : {&five, &one}) {
    EXPECT_EQ(seen->names, names);
    ASSERT_EQ(seen->uris.size(), names.size());
    // Index 400 is the first file of the third batch, b2_000_w8.jpg, so a batch handed over out of
    // turn would show up here.
    EXPECT_EQ(seen->uris[400], (images.path() / names[400]).string());
    EXPECT_EQ(seen->inserts, (std::vector<size_t>{200, 200, 200, 200, 1}));
    EXPECT_EQ(seen->doc["count"], 801);
    EXPECT_EQ(seen->doc["state"], 12);
  }
  // Reading ahead must not change how often the dataset document is written.
  EXPECT_EQ(five.dataset_updates, one.dataset_updates);
}

TEST_F(ImageSetBuilderTest, AbortWhileThreeReadsAreInFlight) {
  for (const bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "aborted for deletion" : "aborted");
    TempDir folder;
    paced_folder(folder.path(), {"", "_gate", "_gate", "_gate", "_gate"}, 1);
    item_store->reset();
    DatasetManager& m = manager(standin_settings("paced", 3));
    // ThreadSanitizer starts a thread of its own at the process's first thread start.
    std::thread([] {}).join();
    // Taken once the manager exists and before the builder starts, so that only the threads of the
    // build can make a difference at the end.
    const size_t threads_before = thread_count();
    std::optional<Dataset> made = m.create_dataset(DatasetImageSetNew(), folder_options(folder.path().string()));
    ASSERT_TRUE(made);
    const std::shared_ptr<DatasetBuilder> builder = m.dataset_builders().at(0);
    auto starts = [&] {
      const std::vector<std::string> log = run_log(folder.path());
      return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("start ", 0) == 0; });
    };
    // Batch 0 appended, and batches 1 to 3 read side by side, each waiting at the gate.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Four starts are batch 0 and the three read ahead. The fifth batch must not start, because
    // three reads are already in flight.
    while ((starts() < 4 || item_store->insert_sizes().empty()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(starts(), 4);
    ASSERT_EQ(item_store->insert_sizes(), std::vector<size_t>{200});
    // An abort for deletion must leave the state as it is, so the value from during the build is
    // kept for the check at the end.
    const Json state_before = stored(made->id())["state"];

    deleting ? builder->abort_for_deletion() : builder->abort();
    // Gives a worker that did not wait for its reads the time to finish, which the next check
    // would then notice.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(builder->finished());  // the three runs in flight are waited for
    touch(folder.path() / "gate");
    builder->join();

    std::vector<pid_t> pids;
    run_log(folder.path(), &pids);
    EXPECT_EQ(starts(), 4);  // none after the abort
    EXPECT_EQ(pids.size(), 4u);
    for (pid_t pid : pids) {
      errno = 0;
      // Signal 0 is not delivered and only tests whether the process exists. ESRCH also shows that
      // it was reaped, since a zombie still counts as existing.
      EXPECT_TRUE(kill(pid, 0) == -1 && errno == ESRCH) << "stand-in " << pid << " is left";
    }
    EXPECT_EQ(thread_count(), threads_before);
    EXPECT_EQ(item_store->insert_sizes(), std::vector<size_t>{200});
    EXPECT_EQ(stored(made->id())["count"], 200);
    // Aborted: partial content; for a deletion the worker writes no end state.
    EXPECT_EQ(stored(made->id())["state"], deleting ? state_before : Json(13));
  }
}

TEST_F(ImageSetBuilderTest, FailedRunInTheMiddleLeavesItsBatchEmpty) {
  const std::vector<std::string> names = paced_folder(images.path(), {"", "_fail", ""}, 1);
  LogCapture log;
  DatasetManager& m = manager(standin_settings("paced", 3));
  const auto [id, builder] = build(m, folder_options(images.path().string()));
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->total(), 401);
  // The failed batch gives no insert, and the batch after it is still appended. With 201 of 401
  // items the set ends in 12, unlike a run that gives no item at all.
  EXPECT_EQ(item_store->insert_sizes(), (std::vector<size_t>{200, 1}));
  std::vector<std::string> expected(names.begin(), names.begin() + 200);
  expected.push_back(names.back());
  EXPECT_EQ(member_texts(items_of(m, id), "name"), expected);
  EXPECT_EQ(stored(id)["count"], 201);
  EXPECT_EQ(stored(id)["state"], 12);
}

TEST_F(ImageSetBuilderTest, FourReadersGiveTheItemsOfOneThroughTheRealExifTool) {
  std::vector<fs::path> fixtures;
  for (const auto& e : fs::directory_iterator(cameras::testing::fixture_images())) fixtures.push_back(e.path());
  // Directory iteration has no fixed order; sorting makes image i a copy of the same fixture on
  // any machine.
  std::sort(fixtures.begin(), fixtures.end());
  // 401 files make batches of 200, 200 and 1, so the four readers can have the whole folder in
  // flight at once.
  for (size_t i = 0; i < 401; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img_%04zu.jpg", i);
    fs::copy_file(fixtures[i % fixtures.size()], images.path() / name);
  }
  auto items_with = [&](size_t readers) {
    cameras::ExifToolSettings settings;
    settings.readers = readers;
    DatasetManager& m = manager(settings);
    const auto [id, builder] = build(m, folder_options(images.path().string()));
    EXPECT_EQ(stored(id)["state"], 12);
    std::vector<Json> items = items_of(m, id);
    for (Json& item : items) {
      EXPECT_TRUE(testing_records::is_fresh_id(item["id"]));
      // Ids are fresh in each build and would make the two lists differ, so they are checked for
      // form and then removed.
      item.erase("id");
    }
    return items;
  };
  const std::vector<Json> four = items_with(4);
  const std::vector<Json> one = items_with(1);
  ASSERT_EQ(four.size(), 401u);
  EXPECT_EQ(four, one);
  EXPECT_EQ(four[400]["name"], "img_0400.jpg");
  EXPECT_TRUE(four[1]["resolution"].is_array());
}

}  // namespace
}  // namespace tolvo::core::testing
