/*
 * Defines the records of image sets and their images, the hooks that run when a set is created or
 * deleted, and the builder that fills a set. Creation parses the options, picks the starting state
 * and then launches the builder, which takes its source from the same options. The builder yields
 * batches of image items from a folder, whose metadata is read ahead, or from a tree of ready item
 * descriptions. Both iterators do their scan on the first call, set the total then, and end with
 * an empty optional when finished or aborted. An item that breaks the record rules is logged and
 * skipped without ending the build.
 */
#include "tolvo/core/dataset/types/image_set.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "tolvo/core/camera/camera_database.h"
#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/read_ahead.h"
#include "tolvo/core/model/field_access.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/model/position_records.h"

namespace tolvo::core {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kImage = static_cast<int64_t>(DataItemType::IMAGE);

// Ignores what the caller passed, so a new image item gets IMAGE even when its input names another
// type.
Json image_type(const Json&) { return kImage; }

// Refuses instead of correcting: a record that names another type fails to build.
Json only_image(const Json& v) {
  if (integer_value(v) != kImage) throw RuleError("type must be IMAGE");
  return v;
}

// The base image record lets uri default to an empty string; this rule makes a new item without
// one an error. A value that is neither null nor empty goes on to the field's own string check.
Json uri_required(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
    throw RuleError("uri is required");
  }
  return v;
}

Json only_image_set(const Json& v) {
  if (integer_value(v) != static_cast<int64_t>(DatasetType::IMAGE_SET)) throw RuleError("type must be IMAGE_SET");
  return v;
}

// An absent, null or empty item_type is a list of images.
Json default_item_type(const Json& v) {
  if (v.is_null() || (v.is_array() && v.empty())) return Json::array({kImage});
  return v;
}

// An empty list would pass here, but default_item_type has by then replaced it with a list of
// IMAGE.
Json only_image_items(const Json& v) {
  for (const Json& e : v) {
    if (integer_value(e) != kImage) throw RuleError("item_type must hold only IMAGE");
  }
  return v;
}

// The metadata fields an image item takes over from its image's record.
constexpr const char* kCopiedMetadata[] = {"timestamp", "resolution",        "orientation", "gps",
                                           "relative_altitude", "attitude",   "rtk_mode",    "rtk_std",
                                           "calibration"};

// Only an absent part throws. An empty string is a value and leaves two separators side by side in
// the key.
std::string key_part(const std::optional<std::string>& part, const char* name) {
  if (!part) throw std::invalid_argument(std::string("camera configuration key: ") + name + " has no value");
  return *part;
}

// The focal length as the key writes it: 0.5 added, the fraction dropped, the whole number in
// decimal. Past the 64-bit range a double is a whole number already, and printf writes its exact
// digits; a value with no whole number (NaN, infinity) has no key.
std::string focal_length_part(double focal) {
  // For positive values this rounds halves up: 3666.4 gives 3666 and 3666.5 gives 3667. Truncation
  // goes towards zero, so -2.7 becomes -2.2 and then -2, not -3.
  const double rounded = std::trunc(focal + 0.5);
  if (!std::isfinite(rounded)) {
    throw std::invalid_argument("camera configuration key: focal_length " + std::to_string(focal) +
                                " is not a finite number");
  }
  // The bounds are plus and minus 2^63. Converting a double outside the 64-bit range to int64_t is
  // undefined, so such values must take the printf path.
  if (rounded > -9223372036854775808.0 && rounded < 9223372036854775808.0) {
    return std::to_string(static_cast<int64_t>(rounded));
  }
  // The largest finite double has 309 digits before the point, so 400 bytes also hold a sign and
  // the terminator.
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.0f", rounded);
  return digits;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

const RecordType& DataItemImage::type() {
  // The function-local static is built once, on first use, and C++ makes that initialisation
  // thread-safe. Most fields accept null, so an image whose metadata lacks a value can still be
  // stored.
  static const RecordType t =
      RecordType::define("DataItemImage")
          .base(DataItem::type())
          .field("type", IntEnum<DataItemType>{}, kImage)
          .field("uri", String{}, "")
          .field("format", OrNull{String{}}, "")
          .field("calibration", OrNull{RecordOf<cameras::Calibration>{}}, nullptr)
          .field("camera_config_id", OrNull{String{}}, nullptr)
          .field("timestamp", OrNull{Float{}}, nullptr)
          .field("orientation", OrNull{Integer{}}, nullptr)
          .field("resolution", OrNull{TupleOf{Integer{}, Integer{}}}, nullptr)
          .field("gps", OrNull{RecordOf<Gps>{}}, nullptr)
          .field("relative_altitude", OrNull{Float{}}, nullptr)
          .field("attitude", OrNull{RecordOf<Attitude>{}}, nullptr)
          .field("attitude_std", OrNull{RecordOf<AttitudeDeviation>{}}, nullptr)
          .field("rtk_mode", OrNull{IntEnum<RtkMode>{}}, nullptr)
          .field("rtk_std", OrNull{RecordOf<RtkStandardDeviation>{}}, nullptr)
          .field("thumbnail", OrNull{Bytes{}}, nullptr)
          .after("type", only_image, true);
  return t;
}

std::string DataItemImage::uri() const { return fields::text(get("uri")); }

const RecordType& DataItemImageNew::type() {
  // Joins the image fields with the rules for new items; the two before rules act on the raw
  // input, ahead of the checks on the field's type.
  static const RecordType t = RecordType::define("DataItemImageNew")
                                  .bases(DataItemImage::type(), DataItemNew::type())
                                  .before("type", image_type, true)
                                  .before("uri", uri_required, true);
  return t;
}

const RecordType& DatasetImageSet::type() {
  // The two item_type rules are a pair: the before rule fills in a missing list, and the after
  // rule then checks the entries of the converted one.
  static const RecordType t =
      RecordType::define("DatasetImageSet")
          .base(Dataset::type())
          .field("type", IntEnum<DatasetType>{}, fields::json_member(DatasetType::IMAGE_SET))
          .field("item_type", ListOf{IntEnum<DataItemType>{}}, Json::array({kImage}))
          .field("camera_configs", ListOf{RecordOf<cameras::CameraConfig>{}}, Json::array())
          .after("type", only_image_set, true)
          .before("item_type", default_item_type, true)
          .after("item_type", only_image_items, true);
  return t;
}

std::vector<cameras::CameraConfig> DatasetImageSet::camera_configs() const {
  return fields::records<cameras::CameraConfig>(get("camera_configs"));
}

const RecordType& DatasetImageSetNew::type() {
  static const RecordType t =
      add_new_dataset_rules(RecordType::define("DatasetImageSetNew").base(DatasetImageSet::type()));
  return t;
}

const RecordType& ImageSetCreateOptions::type() {
  static const RecordType t = RecordType::define("ImageSetCreateOptions")
                                  .base(DatasetCreateOptions::type())
                                  .field("build_after_creation", Boolean{}, false)
                                  .field("source", OrNull{RecordOf<DataSource>{}}, nullptr);
  return t;
}

bool ImageSetCreateOptions::build_after_creation() const {
  return fields::boolean(get("build_after_creation"), false);
}
std::optional<DataSource> ImageSetCreateOptions::source() const {
  return fields::optional_record<DataSource>(get("source"));
}

// ---------------------------------------------------------------------------------------------
// Camera configurations

std::string camera_config_to_string(const cameras::CameraConfig& config) {
  // Joins seven parts with the separator. With make m, model x, body_sn 1, lens_make l, lens_model
  // y, lens_sn 2 and focal length 3666.5, the key is m_!_x_!_1_!_l_!_y_!_2_!_3667. Changing the
  // order, the separator or the rounding would stop existing ids from matching.
  const cameras::CameraIdentity camera = config.camera();
  const std::optional<double> focal = config.focal_length();
  if (!focal) throw std::invalid_argument("camera configuration key: focal_length has no value");
  const std::string sep = "_!_";
  return key_part(camera.make(), "make") + sep + key_part(camera.model(), "model") + sep +
         key_part(camera.body_sn(), "body_sn") + sep + key_part(camera.lens_make(), "lens_make") + sep +
         key_part(camera.lens_model(), "lens_model") + sep + key_part(camera.lens_sn(), "lens_sn") + sep +
         focal_length_part(*focal);
}

// Recomputes the key of each configuration until one equals the id, so the first match wins. A
// configuration ahead of the match that lacks a key part makes the search throw instead of being
// passed over.
std::optional<cameras::Calibration> find_calibration_by_id_from_list(
    const std::vector<cameras::CameraConfig>& config_list, const std::string& id) {
  for (const cameras::CameraConfig& config : config_list) {
    if (camera_config_to_string(config) == id) return config.calibration();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Hooks

PreCreateResult pre_create_image_set(DatasetManager& /*dm*/, Dataset& image_set,
                                     const std::optional<DatasetCreateOptions>& options) {
  std::optional<ImageSetCreateOptions> parsed;
  if (options) {
    Json members = options->to_json();
    // Null members are removed so that the defaults of ImageSetCreateOptions apply to them, such
    // as false for build_after_creation. Erasing returns the next iterator, so the loop must not
    // advance again in that case.
    for (auto it = members.begin(); it != members.end();) {
      it = it->is_null() ? members.erase(it) : std::next(it);
    }
    try {
      parsed.emplace(members);
    } catch (const RecordError& e) {
      TLOG_ERROR("failed to parse dataset for image set: " + image_set.str());
      TLOG_ERROR(e.what());
      // Options that do not parse give an empty result, and the state of the image set is left as
      // it was.
      return {};
    }
  }
  // The state is chosen before the builder exists: BUILDING only when the options ask for a build,
  // COMPLETE when they do not or when there are none.
  image_set.set_state(parsed && parsed->build_after_creation() ? DatasetState::BUILDING : DatasetState::COMPLETE);
  PreCreateResult result{image_set, std::nullopt};
  // Passes on the parsed options, with defaults filled in, in place of the ones received.
  if (parsed) result.options = std::move(*parsed);
  return result;
}

void post_create_image_set(DatasetManager& dm, const Dataset& image_set,
                           const std::optional<DatasetCreateOptions>& options) {
  // The builder is launched for a set marked COMPLETE too; without a source its _item_iter returns
  // null.
  dm.add_dataset_builder(DatasetBuilder::launch<DatasetBuilder_ImageSet>(dm, image_set.id(), options, true));
}

bool pre_delete_image_set(DatasetManager& /*dm*/, const Dataset& /*image_set*/) {
  // The items go after the DELETING mark, with those of every dataset (the manager deletes
  // them): deleted here, a kill would leave a set that says COMPLETE and holds nothing.
  return true;
}

void register_image_set_hooks(DatasetManager& dm) {
  dm.register_dataset_type(DatasetType::IMAGE_SET, {.pre_create = pre_create_image_set,
                                                    .post_create = post_create_image_set,
                                                    .pre_delete = pre_delete_image_set,
                                                    .record = &DatasetImageSet::type()});
}

// ---------------------------------------------------------------------------------------------
// Builder

DatasetBuilder_ImageSet::DatasetBuilder_ImageSet(DatasetManager& dm, std::string ds_id,
                                                 std::optional<DatasetCreateOptions> options, bool on_creation)
    : DatasetBuilder(dm, std::move(ds_id), std::move(options), on_creation) {
  // The base class holds the options under their general type, so they are read again as image set
  // options to reach the source.
  if (_options) _source = ImageSetCreateOptions::from_stored(_options->stored()).source();
  if (_source && _source->has_camera_config_list()) {
    Json configs = Json::array();
    for (const cameras::CameraConfig& c : _source->camera_config_list()) configs.push_back(c.to_json(false));
    // An empty list is not recorded, so camera_configs becomes a customized field only when the
    // source brings at least one configuration.
    if (!configs.empty()) _customized_fields["camera_configs"] = std::move(configs);
  }
}

std::unique_ptr<BatchIterator> DatasetBuilder_ImageSet::_item_iter() {
  if (!_source) return nullptr;  // no options or no source: nothing to build
  switch (_source->source_type()) {
    case DataSourceType::DIRECTORY: return _item_iter_folder();
    case DataSourceType::IMAGE_TREE: return _item_iter_image_tree();
    default: return nullptr;
  }
}

// Accepts a .jpg extension in any letter case: "a.b.JPG" passes, while "a.jpeg" and "jpg" do not.
bool DatasetBuilder_ImageSet::is_image_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  // As a leading run of dots starts no extension (".jpg", "..jpg"), some character before the
  // last dot must be another one.
  if (name.find_first_not_of('.') >= dot) return false;
  std::string ext = name.substr(dot);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // of non-ASCII names can be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg";
}

std::unique_ptr<BatchIterator> DatasetBuilder_ImageSet::_item_iter_folder() {
  struct State {
    bool scanned = false;
    std::vector<std::string> paths;
    // Declared after the paths, which its reads use: it goes first and waits for them.
    std::optional<ReadAhead<cameras::ImageMetaSequence>> reads;
  };
  // The state outlives a single call, which lets later calls continue where the last one stopped.
  // The closure also holds this, so the builder must outlive the iterator.
  auto state = std::make_shared<State>();
  return std::make_unique<FunctionBatchIterator>([this, state]() -> std::optional<DataItemBatch> {
    if (!state->scanned) {
      // Set before anything can fail, so a call after a bad folder does not scan again: it finds
      // no reads and ends.
      state->scanned = true;
      const std::string folder = _source->uri();
      std::error_code ec;
      // With the error code, a path that cannot be examined counts as no directory instead of
      // throwing.
      if (folder.empty() || !fs::is_directory(folder, ec)) {
        TLOG_ERROR("invalid folder: " + folder);
        fail_build("invalid folder: " + folder);
        return std::nullopt;
      }
      std::vector<std::string> names;
      // A folder that cannot be listed throws: the base ends the build CORRUPTED.
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!is_image_name(name)) continue;
        // Only regular files (links followed) are images: ExifTool would read a folder's files
        // and block on a FIFO.
        std::error_code status_ec;
        if (!fs::is_regular_file(entry.path(), status_ec)) continue;
        names.push_back(name);
      }
      // Directory iteration has no defined order; sorting makes the order of the batches
      // repeatable.
      std::sort(names.begin(), names.end());
      // The total counts the files found, so images that are later skipped or rejected are still
      // part of it.
      set_total(static_cast<int64_t>(names.size()));
      TLOG_DEBUG("found " + std::to_string(names.size()) + " images in " + folder);
      // Avoids a doubled slash in the stored uri: "/a" and "/a/" both lead to "/a/x.jpg".
      const std::string prefix = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
      state->paths.reserve(names.size());
      for (const std::string& name : names) state->paths.push_back(prefix + name);

      // Reader threads only read these two; both outlive the window.
      const cameras::CameraDatabase* camera = &_dm.camera_manager();
      const std::vector<std::string>* paths = &state->paths;
      const size_t readers = camera->exiftool_settings().readers;
      // Division rounded up, so a partial last batch is counted. If kBatchSize were 100, 250 paths
      // would give 3 batches and no paths would give 0.
      const size_t batches = (paths->size() + kBatchSize - 1) / kBatchSize;
      state->reads.emplace(
          batches, readers,
          [camera, paths, readers](size_t b) {
            const auto first = paths->begin() + static_cast<std::ptrdiff_t>(b * kBatchSize);
            // The minimum cuts the last batch short: with the same numbers, batch 2 covers paths
            // 200 to 249.
            const auto last = paths->begin() + static_cast<std::ptrdiff_t>(std::min(paths->size(), (b + 1) * kBatchSize));
            cameras::ImageMetaSequence entries = camera->get_meta_from_image(std::vector<std::string>(first, last));
            // Ahead of the worker the whole run happens here; with one reader the worker's
            // first request runs it, as the reader is lazy.
            if (readers > 1) entries.drain();
            return entries;
          },
          [this] { return aborted(); });
    }
    if (!state->reads || aborted()) return std::nullopt;  // no folder, or aborted

    std::optional<cameras::ImageMetaSequence> entries = state->reads->take();
    if (!entries) return std::nullopt;
    // The batch may come out short or even empty when entries are skipped or rejected. It is still
    // returned, because an empty optional would mean the end of the items.
    DataItemBatch batch;
    while (std::optional<cameras::ImageMetaEntry> entry = entries->next()) {
      if (aborted()) break;
      // Name and uri come from the entry's own path: files the reader skipped shift positions.
      Json fields = {{"name", fs::path(entry->path).filename().string()}, {"uri", entry->path}};
      for (const char* field : kCopiedMetadata) fields[field] = entry->metadata.get(field);
      try {
        batch.push_back(DataItemImageNew(fields));
      } catch (const RecordError& e) {
        TLOG_ERROR(std::string("failed to parse image meta data: ") + e.what());
      }
    }
    // An abort inside the loop leaves a partial batch, which is dropped here instead of being
    // handed over.
    if (aborted()) return std::nullopt;
    // Handed over: the window moves on by one.
    state->reads->fill();
    return batch;
  });
}

// Collects the leaves depth first in document order, with its own stack so that deep nesting
// cannot exhaust the call stack. For [{"children": [a, b]}, c] with non-empty objects a, b and c
// the result is a, b, c. The pointers lead into the tree, so they hold only while it lives
// unchanged.
void DatasetBuilder_ImageSet::_tree_to_list(const Json& tree, std::vector<const Json*>& image_list) {
  // Frames of arrays being walked, with the index of the next element.
  std::vector<std::pair<const Json*, size_t>> stack;
  auto visit = [&](const Json& node) {
    if (node.is_array()) {
      if (!node.empty()) stack.emplace_back(&node, 0);
    } else if (node.is_object() && !node.empty()) {
      // A node with children only groups them and is not listed itself. One whose children are
      // missing, empty or not an array counts as an image; empty objects and plain values are
      // ignored.
      auto children = node.find("children");
      if (children != node.end() && children->is_array() && !children->empty()) {
        stack.emplace_back(&*children, 0);
      } else {
        image_list.push_back(&node);
      }
    }
  };
  visit(tree);
  while (!stack.empty()) {
    auto& [array, index] = stack.back();
    if (index >= array->size()) {
      stack.pop_back();
      continue;
    }
    // The index must advance before the visit: visit may push onto the stack and move its storage,
    // which would leave array and index dangling. The node reference stays valid because it points
    // into the tree.
    const Json& node = (*array)[index++];
    visit(node);
  }
}

std::unique_ptr<BatchIterator> DatasetBuilder_ImageSet::_item_iter_image_tree() {
  struct State {
    bool walked = false;
    std::vector<const Json*> leaves;
    size_t cursor = 0;
  };
  auto state = std::make_shared<State>();
  return std::make_unique<FunctionBatchIterator>([this, state]() -> std::optional<DataItemBatch> {
    if (!state->walked) {
      state->walked = true;
      _tree_to_list(_source->image_tree(), state->leaves);
      // Counts the leaves before their records are checked, so rejected ones are included.
      set_total(static_cast<int64_t>(state->leaves.size()));
    }
    if (state->cursor >= state->leaves.size() || aborted()) return std::nullopt;
    // If kBatchSize were 100, 250 leaves would give the ranges 0 to 99, 100 to 199 and 200 to 249,
    // and the next call would end the iteration.
    const size_t end = std::min(state->leaves.size(), state->cursor + kBatchSize);
    DataItemBatch batch;
    // The cursor lives in the shared state and moves past a rejected leaf as well, so the same
    // leaf is not tried again.
    for (; state->cursor < end; ++state->cursor) {
      // Leaves gathered so far in this batch are discarded on an abort.
      if (aborted()) return std::nullopt;
      try {
        batch.push_back(DataItemImageNew(*state->leaves[state->cursor]));
      } catch (const RecordError& e) {
        TLOG_ERROR(std::string("failed to parse image meta data: ") + e.what());
      }
    }
    if (aborted()) return std::nullopt;
    return batch;
  });
}

}  // namespace tolvo::core
