#pragma once
// Map tile sets (raster tiles in a folder or one MBTiles file), 3D tile sets, and the map group
// that ties the products of one mapping together. Tile sets get their location folder inside
// the dataset folder when they are created; deleting a map group deletes its four products.
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/dataset/dataset_hooks.h"
#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/model/position_records.h"

namespace tolvo::core {

enum class TilesetStorageType : int {
  INVALID = 0,
  FOLDER = 1,
  MBTILES = 2,
};

enum class DatasetTilesetFolderScheme : int {
  INVALID = 0,
  FLAT = 1,
  SUBFOLDER_BY_ZOOM = 2,
};

enum class DatasetTilesetType : int {
  INVALID = 0,
  DOM = 1,
  DEM = 2,
  PNTS = 10,
  B3DM = 11,
};

template <>
const EnumDescriptor& enum_descriptor<TilesetStorageType>();
template <>
const EnumDescriptor& enum_descriptor<DatasetTilesetFolderScheme>();
template <>
const EnumDescriptor& enum_descriptor<DatasetTilesetType>();

// A map tile set; only the type MAP_TILESET is accepted.
class DatasetTileset : public Dataset {
  TOLVO_RECORD_CLASS(DatasetTileset, Dataset)
  DatasetTilesetType tileset_type() const;
  TilesetStorageType storage_type() const;
};

// A 3D tile set; only the type MAP_TILESET_3D is accepted.
class DatasetTileset3D : public Dataset {
  TOLVO_RECORD_CLASS(DatasetTileset3D, Dataset)
  DatasetTilesetType tileset_type() const;
  TilesetStorageType storage_type() const;
};

// Records of tile sets being created: a fresh id, state NONE and progress -1.0.
class DatasetTilesetNew : public DatasetTileset {
  TOLVO_RECORD_CLASS(DatasetTilesetNew, DatasetTileset)
};
class DatasetTileset3DNew : public DatasetTileset3D {
  TOLVO_RECORD_CLASS(DatasetTileset3DNew, DatasetTileset3D)
};

// The options of a tile-set creation. The hooks always create the location folder.
class TilesetCreateOptions : public Record {
  TOLVO_RECORD_CLASS(TilesetCreateOptions, Record)
  bool create_location_folder() const;
};

// A map group; only the type MAP_GROUP is accepted. The member ids and the plan list hold no
// value until one is given (left out when stored; an explicit null is refused).
class DatasetMapGroup : public Dataset {
  TOLVO_RECORD_CLASS(DatasetMapGroup, Dataset)
  std::optional<std::string> dom_id() const;
  std::optional<std::string> dsm_id() const;
  std::optional<std::string> point_cloud_id() const;
  std::optional<std::string> model3d_id() const;
  // Empty when the group holds no list.
  std::vector<std::string> flight_plan_id_list() const;
  std::string pole_collection_id() const;
};

class DatasetMapGroupNew : public DatasetMapGroup {
  TOLVO_RECORD_CLASS(DatasetMapGroupNew, DatasetMapGroup)
};

// Pre-create hooks: refuse a record that already names a location, give it the folder "tiles"
// (or "tiles3d") of its dataset folder, create that folder and mark the record BUILDING. An
// MBTiles tile set's location is the file "dom.mbtiles" or "dsm.mbtiles" in that folder (not
// created). A refusal is logged and gives no record.
PreCreateResult pre_create_tileset(DatasetManager& dm, Dataset& tileset,
                                   const std::optional<DatasetCreateOptions>& options);
PreCreateResult pre_create_tileset_3d(DatasetManager& dm, Dataset& tileset,
                                      const std::optional<DatasetCreateOptions>& options);

// Lets every map group go (always true); destroys nothing.
bool pre_delete_map_group(DatasetManager& dm, const Dataset& dataset);
// After the DELETING mark: deletes the group's DOM, DSM, point-cloud and 3D-model datasets, in
// that order, through the manager; always true. Flight plans and the pole collection stay. A
// `resumed` run passes over members that are gone already.
bool on_delete_map_group(DatasetManager& dm, const Dataset& dataset, bool resumed);

// The hooks of MAP_TILESET, MAP_TILESET_3D and MAP_GROUP.
void register_tileset_hooks(DatasetManager& dm);

}  // namespace tolvo::core
