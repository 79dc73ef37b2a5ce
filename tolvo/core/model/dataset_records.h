#pragma once
// Datasets, the items they hold and the sources their files come from. Every per-type dataset
// record derives from Dataset and the image item from DataItem; both keep undeclared fields so
// per-type fields survive wherever a document passes as the base record. Writers choose the
// full or null-free form at each write.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/model/camera_config.h"
#include "tolvo/core/model/record.h"

namespace tolvo::core {

// DatasetType::VIDEO (12) and DataItemType::VIDEO (1) share a name, not a value.
enum class DatasetType : int {
  INVALID = -1,
  DUMMY = 0,
  IMAGE_SET = 10,
  VIDEO = 12,
  MAP_DOM = 100,
  MAP_DEM = 101,
  MAP_MODEL = 102,
  MAP_POINT_CLOUD = 103,
  MAP_VECTOR = 110,
  MAP_TILESET = 111,
  MAP_TILESET_3D = 112,
  MAP_GROUP = 120,
  FLIGHT_PLAN = 250,
  POLE_COLLECTION = 300,
  MAPPING_PROJECT = 10000,
};

// NONE when created, BUILDING while a builder fills it, COMPLETE when built.
enum class DatasetState : int {
  NONE = 0,
  BUILDING = 10,
  COMPLETE = 12,
  CORRUPTED = 13,
  DELETING = 14,
  DELETED = 15,
};

enum class DataItemType : int {
  IMAGE = 0,
  VIDEO = 1,
  AUDIO = 2,
  GEOJSON_FEATURE = 3,
};

enum class DataSourceType : int {
  FILE = 0,
  DIRECTORY = 1,
  IMAGE_TREE = 2,
};

template <>
const EnumDescriptor& enum_descriptor<DatasetType>();
template <>
const EnumDescriptor& enum_descriptor<DatasetState>();
template <>
const EnumDescriptor& enum_descriptor<DataItemType>();
template <>
const EnumDescriptor& enum_descriptor<DataSourceType>();

// One item of a dataset. Keeps undeclared fields.
class DataItem : public Record {
  TOLVO_RECORD_CLASS(DataItem, Record)
  std::string id() const;
  std::string name() const;
  // `type()` names the record type, so the field `type` is read through data_item_type().
  DataItemType data_item_type() const;
};

// An item being created: a fresh id, whatever was given.
class DataItemNew : public DataItem {
  TOLVO_RECORD_CLASS(DataItemNew, DataItem)
};

// Where the files of a dataset come from.
class DataSource : public Record {
  TOLVO_RECORD_CLASS(DataSource, Record)
  DataSourceType source_type() const;  // the field `type`
  std::string location() const;
  std::string uri() const;
  std::string credentials() const;
  std::string folder_scheme() const;
  // Null reads as none; has_camera_config_list() tells null from an empty list.
  std::vector<cameras::CameraConfig> camera_config_list() const;
  bool has_camera_config_list() const;
  const Json& image_tree() const;  // a list of JSON values
};

// The stored dataset document. Keeps undeclared fields. Its work folder is normalised by the
// host's path rule when the record is built (an empty one stays empty).
class Dataset : public Record {
  TOLVO_RECORD_CLASS(Dataset, Record)
  std::string id() const;
  DatasetType dataset_type() const;  // the field `type`
  std::string name() const;
  std::vector<std::string> projects() const;
  std::string owner() const;
  std::vector<std::string> viewer() const;
  std::vector<std::string> editor() const;
  std::string share() const;
  std::string origin() const;
  double time_created() const;
  double time_updated() const;
  std::string location() const;
  int64_t size() const;
  std::string work_dir() const;
  std::optional<std::string> group() const;
  DatasetState state() const;
  double progress() const;
  std::string log() const;
  int64_t count() const;
  std::vector<DataItemType> item_type() const;
  std::vector<std::string> items() const;

  // Assignments store the value unchecked and run no rule (work_dir is stored as given).
  void set_id(const std::string& id);
  void set_work_dir(const std::string& work_dir);
  void set_time_created(double seconds);
  void set_time_updated(double seconds);
  void set_state(DatasetState state);
  void set_progress(double progress);
  void set_location(const std::string& location);
  void set_count(int64_t count);
  void set_items(const std::vector<std::string>& items);
};

// A dataset being created: a fresh id, state NONE and progress -1.0, whatever was given.
class DatasetNew : public Dataset {
  TOLVO_RECORD_CLASS(DatasetNew, Dataset)
};

// Adds the three rules of a dataset being created (fresh id, state NONE, progress -1.0) to a
// record type derived from Dataset, for the per-type records of a new dataset.
RecordType& add_new_dataset_rules(RecordType& type);

// The free-form options of one dataset creation: no declared fields, every key kept as given.
class DatasetCreateOptions : public Record {
  TOLVO_RECORD_CLASS(DatasetCreateOptions, Record)
};

}  // namespace tolvo::core
