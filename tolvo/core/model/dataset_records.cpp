/*
 * Declares the tables for datasets, their items and their sources, and the typed access to the
 * stored documents. A record is built by running the before() rules on the incoming values, then
 * checking them against the table; accessors later read the stored JSON through the field helpers.
 * The types for new items and new datasets reuse the table of their base and add rules that
 * overwrite what the caller gave. Setters write straight into the record, past rules and checks,
 * so the accessors name a fallback for values they cannot read.
 */
#include "tolvo/core/model/dataset_records.h"

#include "tolvo/core/model/field_access.h"
#include "tolvo/core/util/path_rules.h"
#include "tolvo/core/util/uuid.h"

namespace tolvo::core {

template <>
const EnumDescriptor& enum_descriptor<DatasetType>() {
  // Names and numbers must agree with the DatasetType enum in the header. Documents keep the
  // number, so renumbering a member would change the meaning of datasets already stored.
  static const EnumDescriptor d{"DatasetType",
                                {{"INVALID", -1},
                                 {"DUMMY", 0},
                                 {"IMAGE_SET", 10},
                                 {"VIDEO", 12},
                                 {"MAP_DOM", 100},
                                 {"MAP_DEM", 101},
                                 {"MAP_MODEL", 102},
                                 {"MAP_POINT_CLOUD", 103},
                                 {"MAP_VECTOR", 110},
                                 {"MAP_TILESET", 111},
                                 {"MAP_TILESET_3D", 112},
                                 {"MAP_GROUP", 120},
                                 {"FLIGHT_PLAN", 250},
                                 {"POLE_COLLECTION", 300},
                                 {"MAPPING_PROJECT", 10000}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<DatasetState>() {
  // The numbers have gaps, so lying between two members is not enough: a stored 11 is no member,
  // and Dataset::state() reads it as CORRUPTED.
  static const EnumDescriptor d{
      "DatasetState",
      {{"NONE", 0}, {"BUILDING", 10}, {"COMPLETE", 12}, {"CORRUPTED", 13}, {"DELETING", 14}, {"DELETED", 15}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<DataItemType>() {
  static const EnumDescriptor d{"DataItemType", {{"IMAGE", 0}, {"VIDEO", 1}, {"AUDIO", 2}, {"GEOJSON_FEATURE", 3}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<DataSourceType>() {
  static const EnumDescriptor d{"DataSourceType", {{"FILE", 0}, {"DIRECTORY", 1}, {"IMAGE_TREE", 2}}};
  return d;
}

namespace {

// The argument is ignored, so an id supplied by the caller is replaced. Loading a stored document
// through a type that has this rule would therefore give it a new identity.
Json fresh_id(const Json&) { return uuid4_hex(); }

// The work folder in the host's normal form. An empty text stays empty (not "."); a null or a
// value of another kind passes on to fail the string check.
Json normalise_work_dir(const Json& v) {
  // get_ref() below throws on anything but a string, so other kinds have to leave here first.
  if (!v.is_string()) return v;
  const auto& path = v.get_ref<const std::string&>();
  return path.empty() ? v : Json(normalize_host_path(path));
}

// Rules return the stored form of a value, here the number 0 and not the enumerator.
Json initial_dataset_state(const Json&) { return fields::json_member(DatasetState::NONE); }
Json initial_dataset_progress(const Json&) { return -1.0; }

}  // namespace

// ---------------------------------------------------------------------------------------------

const RecordType& DataItem::type() {
  // type is required because an item has no sensible default kind, while id and name fall back to
  // "". keeps_undeclared() lets the extra fields of derived items survive when a document passes
  // through this base type.
  static const RecordType t = RecordType::define("DataItem")
                                  .keeps_undeclared()
                                  .field("id", String{}, "")
                                  .field("name", String{}, "")
                                  .required("type", IntEnum<DataItemType>{});
  return t;
}

std::string DataItem::id() const { return fields::text(get("id")); }
std::string DataItem::name() const { return fields::text(get("name")); }
// Construction refuses a missing or unknown type, so the IMAGE fallback matters only after set()
// has stored something else.
DataItemType DataItem::data_item_type() const { return fields::member(get("type"), DataItemType::IMAGE); }

const RecordType& DataItemNew::type() {
  // Calling DataItem::type() here builds the base table first if it does not exist yet, so the
  // order in which the types are first used does not matter.
  static const RecordType t =
      RecordType::define("DataItemNew").base(DataItem::type()).before("id", fresh_id, true);
  return t;
}

const RecordType& DataSource::type() {
  // Without keeps_undeclared(), unknown keys of a source are dropped, unlike those of items and
  // datasets. The entries of camera_config_list are checked as full CameraConfig records, so one
  // entry without a camera makes the whole source fail.
  static const RecordType t =
      RecordType::define("DataSource")
          .required("type", IntEnum<DataSourceType>{})
          .field("location", String{}, "")
          .field("uri", String{}, "")
          .field("credentials", String{}, "")
          .field("folder_scheme", String{}, "")
          .field("camera_config_list", OrNull{ListOf{RecordOf<cameras::CameraConfig>{}}}, nullptr)
          .field("image_tree", JsonList{}, Json::array());
  return t;
}

DataSourceType DataSource::source_type() const { return fields::member(get("type"), DataSourceType::FILE); }
std::string DataSource::location() const { return fields::text(get("location")); }
std::string DataSource::uri() const { return fields::text(get("uri")); }
std::string DataSource::credentials() const { return fields::text(get("credentials")); }
std::string DataSource::folder_scheme() const { return fields::text(get("folder_scheme")); }
std::vector<cameras::CameraConfig> DataSource::camera_config_list() const {
  return fields::records<cameras::CameraConfig>(get("camera_config_list"));
}
// True for [] and false for null, a difference that the vector returned by camera_config_list()
// cannot show.
bool DataSource::has_camera_config_list() const { return get("camera_config_list").is_array(); }
// Returns a reference rather than a copy; copy the value if it has to outlast the record or a
// later change to it.
const Json& DataSource::image_tree() const { return get("image_tree"); }

// ---------------------------------------------------------------------------------------------

const RecordType& Dataset::type() {
  // Some defaults differ from the accessors' fallbacks: a missing type is stored as DUMMY, but an
  // unreadable one reads as INVALID. count has a lower bound, so -1 is refused on construction,
  // while size has none. The work_dir rule runs before the string check and sees the raw value.
  static const RecordType t =
      RecordType::define("Dataset")
          .keeps_undeclared()
          .field("id", String{}, "")
          .field("type", IntEnum<DatasetType>{}, fields::json_member(DatasetType::DUMMY))
          .field("name", String{}, "")
          .field("projects", ListOf{String{}}, Json::array())
          .field("owner", String{}, "")
          .field("viewer", ListOf{String{}}, Json::array())
          .field("editor", ListOf{String{}}, Json::array())
          .field("share", String{}, "")
          .field("origin", String{}, "")
          .field("time_created", Float{}, 0.0)
          .field("time_updated", Float{}, 0.0)
          .field("location", String{}, "")
          .field("size", Integer{}, 0)
          .field("work_dir", String{}, "")
          .field("group", String{}, nullptr)
          .field("state", IntEnum<DatasetState>{}, fields::json_member(DatasetState::NONE))
          .field("progress", Float{}, -1.0)
          .field("log", String{}, "")
          .field("count", Integer{}, 0, FieldConstraint::at_least(0))
          .field("item_type", ListOf{IntEnum<DataItemType>{}}, Json::array())
          .field("items", ListOf{String{}}, Json::array())
          .before("work_dir", normalise_work_dir, true);
  return t;
}

std::string Dataset::id() const { return fields::text(get("id")); }
DatasetType Dataset::dataset_type() const { return fields::member(get("type"), DatasetType::INVALID); }
std::string Dataset::name() const { return fields::text(get("name")); }
std::vector<std::string> Dataset::projects() const { return fields::texts(get("projects")); }
std::string Dataset::owner() const { return fields::text(get("owner")); }
std::vector<std::string> Dataset::viewer() const { return fields::texts(get("viewer")); }
std::vector<std::string> Dataset::editor() const { return fields::texts(get("editor")); }
std::string Dataset::share() const { return fields::text(get("share")); }
std::string Dataset::origin() const { return fields::text(get("origin")); }
double Dataset::time_created() const { return fields::number(get("time_created"), 0.0); }
double Dataset::time_updated() const { return fields::number(get("time_updated"), 0.0); }
std::string Dataset::location() const { return fields::text(get("location")); }
int64_t Dataset::size() const { return fields::integer(get("size"), 0); }
std::string Dataset::work_dir() const { return fields::text(get("work_dir")); }
// A dataset built without a group holds null and reads as nullopt, which differs from a group
// stored as "".
std::optional<std::string> Dataset::group() const { return fields::optional_text(get("group")); }
// A stored state that is no member reads as CORRUPTED: nothing waits on it or builds on it.
DatasetState Dataset::state() const { return fields::member(get("state"), DatasetState::CORRUPTED); }
double Dataset::progress() const { return fields::number(get("progress"), -1.0); }
std::string Dataset::log() const { return fields::text(get("log")); }
int64_t Dataset::count() const { return fields::integer(get("count"), 0); }
std::vector<DataItemType> Dataset::item_type() const { return fields::members<DataItemType>(get("item_type")); }
std::vector<std::string> Dataset::items() const { return fields::texts(get("items")); }

void Dataset::set_id(const std::string& id) { set("id", id); }
// Code that compares work folders must normalise the path before calling this, since the rule in
// type() runs on construction only.
void Dataset::set_work_dir(const std::string& work_dir) { set("work_dir", work_dir); }
void Dataset::set_time_created(double seconds) { set("time_created", seconds); }
void Dataset::set_time_updated(double seconds) { set("time_updated", seconds); }
// json_member() gives the same numeric form that the default and the creation rule use, so state()
// can read it back.
void Dataset::set_state(DatasetState state) { set("state", fields::json_member(state)); }
void Dataset::set_progress(double progress) { set("progress", progress); }
void Dataset::set_location(const std::string& location) { set("location", location); }
// The lower bound of 0 declared in type() is not applied here; a negative count would be stored
// and then refused when a Dataset is next built from the document.
void Dataset::set_count(int64_t count) { set("count", count); }
void Dataset::set_items(const std::vector<std::string>& items) { set("items", fields::json_texts(items)); }

// Changes the type passed in and returns that same object so calls can be chained. With these
// rules, input of state 12 and progress 50.0 is stored as state 0 and progress -1.0, so a caller
// cannot create a dataset that already claims to be complete.
RecordType& add_new_dataset_rules(RecordType& type) {
  return type.before("state", initial_dataset_state, true)
      .before("progress", initial_dataset_progress, true)
      .before("id", fresh_id, true);
}

const RecordType& DatasetNew::type() {
  // t is a copy made from the returned reference within this statement, so it does not depend on
  // how long the object built by define() lives.
  static const RecordType t = add_new_dataset_rules(RecordType::define("DatasetNew").base(Dataset::type()));
  return t;
}

const RecordType& DatasetCreateOptions::type() {
  // No field is declared, so without keeps_undeclared() every option would be dropped. Nothing is
  // checked by name or kind either, which leaves that to the code that reads the options.
  static const RecordType t = RecordType::define("DatasetCreateOptions").keeps_undeclared();
  return t;
}

}  // namespace tolvo::core
