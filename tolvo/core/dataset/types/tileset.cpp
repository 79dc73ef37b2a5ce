/*
 * Describes tilesets, 3D tilesets and map groups, and supplies the hooks the manager runs for
 * them. Creating a tileset makes a folder inside the dataset's work directory, points the location
 * at it and marks the record as BUILDING; a refusal at any step gives an empty result. Deleting a
 * map group sends its four single members back through the manager. The hooks read fields by name
 * because they receive a generic Dataset, which may lack the declared defaults.
 */
#include "tolvo/core/dataset/types/tileset.h"

#include <filesystem>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/types/member_datasets.h"
#include "tolvo/core/model/field_access.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::core {

namespace fs = std::filesystem;

template <>
const EnumDescriptor& enum_descriptor<TilesetStorageType>() {
  // These numbers are what records hold, and member_is compares them with the enumerators cast to
  // integers, so both have to agree.
  static const EnumDescriptor d{"TilesetStorageType", {{"INVALID", 0}, {"FOLDER", 1}, {"MBTILES", 2}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<DatasetTilesetFolderScheme>() {
  static const EnumDescriptor d{"DatasetTilesetFolderScheme",
                                {{"INVALID", 0}, {"FLAT", 1}, {"SUBFOLDER_BY_ZOOM", 2}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<DatasetTilesetType>() {
  // The numbering has a gap: 3 to 9 are no members, so the enumeration check cannot be replaced by
  // a range check.
  static const EnumDescriptor d{"DatasetTilesetType",
                                {{"INVALID", 0}, {"DOM", 1}, {"DEM", 2}, {"PNTS", 10}, {"B3DM", 11}}};
  return d;
}

namespace {

// A rule that accepts only one dataset type (after the enumeration check).
std::function<Json(const Json&)> only_type(DatasetType accepted) {
  // Captures the type by value, since the returned rule outlives this call. A tileset given type
  // 120 passes the enumeration check, as that is a map group, and is refused here.
  return [accepted](const Json& v) -> Json {
    if (integer_value(v) != static_cast<int64_t>(accepted)) {
      throw RuleError("type must be " + enum_name(accepted));
    }
    return v;
  };
}

Json integer_pair(int64_t a, int64_t b) { return Json::array({a, b}); }

// The member of an enumeration read by name from a record that may be a generic dataset: a
// missing member is the default, a present one is compared by its integer value.
bool member_is(const Dataset& record, const char* field, int64_t fallback, int64_t wanted) {
  const Json& v = record.get(field);
  // With a fallback of FOLDER (1) and MBTILES (2) wanted, a missing storage_type gives false and a
  // stored 2 gives true.
  if (v.is_null()) return fallback == wanted;
  return integer_value(v) == wanted;
}

// Steps shared by both hooks: refuse a given location, make `folder_name` in the dataset folder
// and point the location at it. False when refused (logged).
bool make_location_folder(Dataset& tileset, const char* folder_name) {
  // Checked before anything is changed, so a refused record keeps the location it came with.
  if (!fields::text(tileset.get("location")).empty()) {
    TLOG_ERROR("source existing tileset source is not supported yet.");
    return false;
  }
  if (tileset.work_dir().empty()) {
    // Only a direct call can get here; "/tiles" would be a folder at the root.
    TLOG_ERROR("failed to create dataset work directory: the dataset has no work directory");
    return false;
  }
  const std::string folder = tileset.work_dir() + "/" + folder_name;
  // The location is set before the folder is made. If that fails, the record passed in already
  // carries the new path, and the hook reports the failure through its empty result.
  tileset.set_location(folder);
  return create_new_dataset_directory(folder);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const RecordType& DatasetTileset::type() {
  // Fields wrapped in OrNull accept an explicit null. bands is plain text with a null default, so
  // null there means that nothing was given. geometry takes either a mapping or a list of numbers,
  // and defaults to four zeros.
  static const RecordType t =
      RecordType::define("DatasetTileset")
          .base(Dataset::type())
          .field("type", IntEnum<DatasetType>{}, fields::json_member(DatasetType::MAP_TILESET))
          .field("location", String{}, "")
          .field("live_serve", OrNull{String{}}, "")
          .field("tileset_type", IntEnum<DatasetTilesetType>{}, fields::json_member(DatasetTilesetType::DOM))
          .field("storage_type", IntEnum<TilesetStorageType>{}, fields::json_member(TilesetStorageType::FOLDER))
          .field("folder_scheme", IntEnum<DatasetTilesetFolderScheme>{},
                 fields::json_member(DatasetTilesetFolderScheme::SUBFOLDER_BY_ZOOM))
          .field("tile_name_format", String{}, "{z}_{x}_{y}")
          .field("tile_format", OneOf{"jpg", "png", "tiff"}, "jpg")
          .field("tile_size", OrNull{TupleOf{Integer{}, Integer{}}}, integer_pair(256, 256))
          .field("crs", OrNull{RecordOf<GeoJsonCrs>{}}, nullptr)
          .field("geometry", Either{JsonMap{}, ListOf{Float{}}}, Json::array({0.0, 0.0, 0.0, 0.0}))
          .field("zooms", TupleOf{Integer{}, Integer{}}, integer_pair(0, 0))
          .field("depth_range", OrNull{TupleOf{Float{}, Float{}}}, nullptr)
          .field("bands", String{}, nullptr)
          .after("type", only_type(DatasetType::MAP_TILESET), true);
  return t;
}

DatasetTilesetType DatasetTileset::tileset_type() const {
  // The fallback repeats the default declared in type(), here and in the getters below.
  // pre_create_tileset names the same defaults again, so a change has to be made in all three
  // places.
  return fields::member(get("tileset_type"), DatasetTilesetType::DOM);
}
TilesetStorageType DatasetTileset::storage_type() const {
  return fields::member(get("storage_type"), TilesetStorageType::FOLDER);
}

const RecordType& DatasetTileset3D::type() {
  // Has no fields for tile layout, such as tile size, zooms or name format, but adds map_group.
  // Its tileset_type defaults to PNTS instead of DOM, so the two records need separate getters.
  static const RecordType t =
      RecordType::define("DatasetTileset3D")
          .base(Dataset::type())
          .field("type", IntEnum<DatasetType>{}, fields::json_member(DatasetType::MAP_TILESET_3D))
          .field("location", String{}, "")
          .field("map_group", String{}, nullptr)
          .field("live_serve", OrNull{String{}}, "")
          .field("tileset_type", IntEnum<DatasetTilesetType>{}, fields::json_member(DatasetTilesetType::PNTS))
          .field("storage_type", IntEnum<TilesetStorageType>{}, fields::json_member(TilesetStorageType::FOLDER))
          .after("type", only_type(DatasetType::MAP_TILESET_3D), true);
  return t;
}

DatasetTilesetType DatasetTileset3D::tileset_type() const {
  return fields::member(get("tileset_type"), DatasetTilesetType::PNTS);
}
TilesetStorageType DatasetTileset3D::storage_type() const {
  return fields::member(get("storage_type"), TilesetStorageType::FOLDER);
}

const RecordType& DatasetTilesetNew::type() {
  // Used for records being created. Registration hands the manager DatasetTileset::type() instead,
  // so the extra rules for new datasets are not part of the registered type.
  static const RecordType t =
      add_new_dataset_rules(RecordType::define("DatasetTilesetNew").base(DatasetTileset::type()));
  return t;
}

const RecordType& DatasetTileset3DNew::type() {
  static const RecordType t =
      add_new_dataset_rules(RecordType::define("DatasetTileset3DNew").base(DatasetTileset3D::type()));
  return t;
}

const RecordType& TilesetCreateOptions::type() {
  static const RecordType t =
      RecordType::define("TilesetCreateOptions").field("create_location_folder", Boolean{}, true);
  return t;
}

bool TilesetCreateOptions::create_location_folder() const {
  return fields::boolean(get("create_location_folder"), true);
}

// ---------------------------------------------------------------------------------------------

const RecordType& DatasetMapGroup::type() {
  // The member ids default to null, while pole_collection_id defaults to an empty text. That is
  // why its getter returns a plain string and the getters for the single ids return optionals.
  static const RecordType t =
      RecordType::define("DatasetMapGroup")
          .base(Dataset::type())
          .field("type", IntEnum<DatasetType>{}, fields::json_member(DatasetType::MAP_GROUP))
          .field("dom_id", String{}, nullptr)
          .field("dsm_id", String{}, nullptr)
          .field("point_cloud_id", String{}, nullptr)
          .field("model3d_id", String{}, nullptr)
          .field("flight_plan_id_list", ListOf{String{}}, nullptr)
          .field("pole_collection_id", String{}, "")
          .after("type", only_type(DatasetType::MAP_GROUP), true);
  return t;
}

std::optional<std::string> DatasetMapGroup::dom_id() const { return fields::optional_text(get("dom_id")); }
std::optional<std::string> DatasetMapGroup::dsm_id() const { return fields::optional_text(get("dsm_id")); }
std::optional<std::string> DatasetMapGroup::point_cloud_id() const {
  return fields::optional_text(get("point_cloud_id"));
}
std::optional<std::string> DatasetMapGroup::model3d_id() const {
  return fields::optional_text(get("model3d_id"));
}
std::vector<std::string> DatasetMapGroup::flight_plan_id_list() const {
  return fields::texts(get("flight_plan_id_list"));
}
std::string DatasetMapGroup::pole_collection_id() const { return fields::text(get("pole_collection_id")); }

const RecordType& DatasetMapGroupNew::type() {
  static const RecordType t =
      add_new_dataset_rules(RecordType::define("DatasetMapGroupNew").base(DatasetMapGroup::type()));
  return t;
}

// ---------------------------------------------------------------------------------------------
// Hooks

PreCreateResult pre_create_tileset(DatasetManager& /*dm*/, Dataset& tileset,
                                   const std::optional<DatasetCreateOptions>& /*options*/) {
  // An empty result tells the manager that creation was refused; the reason has been logged by
  // then.
  if (!make_location_folder(tileset, "tiles")) return {};
  // For MBTILES the location becomes a file inside the folder just made. With work directory /w
  // and no tileset_type it is /w/tiles/dom.mbtiles; any type other than DOM, such as DEM, gives
  // /w/tiles/dsm.mbtiles. Only the path is set here, the file itself is not created.
  if (member_is(tileset, "storage_type", static_cast<int64_t>(TilesetStorageType::FOLDER),
                static_cast<int64_t>(TilesetStorageType::MBTILES))) {
    const bool dom = member_is(tileset, "tileset_type", static_cast<int64_t>(DatasetTilesetType::DOM),
                               static_cast<int64_t>(DatasetTilesetType::DOM));
    tileset.set_location((fs::path(tileset.location()) / (dom ? "dom.mbtiles" : "dsm.mbtiles")).string());
  }
  // Set before the record is put into the result, so that the returned record carries the new
  // state.
  tileset.set_state(DatasetState::BUILDING);
  return {tileset, std::nullopt};
}

PreCreateResult pre_create_tileset_3d(DatasetManager& /*dm*/, Dataset& tileset,
                                      const std::optional<DatasetCreateOptions>& /*options*/) {
  // storage_type is not consulted here: the location stays the folder itself, even for MBTILES.
  if (!make_location_folder(tileset, "tiles3d")) return {};
  tileset.set_state(DatasetState::BUILDING);
  return {tileset, std::nullopt};
}

bool pre_delete_map_group(DatasetManager& /*dm*/, const Dataset& /*dataset*/) { return true; }

bool on_delete_map_group(DatasetManager& dm, const Dataset& dataset, bool resumed) {
  // Flight plans and the pole collection are not in this list, so they outlive the group that
  // names them. If two fields hold the same id, the second call finds no record and is either
  // reported by the manager or, in a resumed run, passed over.
  for (const char* field : {"dom_id", "dsm_id", "point_cloud_id", "model3d_id"}) {
    delete_member_dataset(dm, dataset, member_dataset_id(dataset, field), resumed);
  }
  return true;
}

void register_tileset_hooks(DatasetManager& dm) {
  // Tilesets register no deletion hooks and map groups no creation hook. The record pointers refer
  // to function statics, so they stay valid for as long as the manager may use them.
  dm.register_dataset_type(DatasetType::MAP_TILESET,
                           {.pre_create = pre_create_tileset, .record = &DatasetTileset::type()});
  dm.register_dataset_type(DatasetType::MAP_TILESET_3D,
                           {.pre_create = pre_create_tileset_3d, .record = &DatasetTileset3D::type()});
  dm.register_dataset_type(DatasetType::MAP_GROUP, {.pre_delete = pre_delete_map_group,
                                                    .on_delete = on_delete_map_group,
                                                    .record = &DatasetMapGroup::type()});
}

}  // namespace tolvo::core
